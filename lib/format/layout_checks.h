// The checks of an image's header and index that every reader makes: the reader in order
// (unmivex) and random access (mivexfuse, the nbdkit filter) say the same things of a
// file that is not sound, in the same words. Every byte is untrusted; nothing is sized
// by what the header claims.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/format/format.h"
#include "lib/format/io.h"

namespace mivex {

// The header and entry 0: the least a file must hold to be an image.
constexpr uint32_t MIN_IMAGE_SIZE = HEADER_SIZE + 4;

// What a sound header says, with entry 0, where the first block starts.
struct image_layout_info {
  uint32_t blocksize = 0;
  uint32_t block_count = 0;
  uint32_t first_block = 0;  // entry 0
  bool standard_script = false;

  uint64_t used_index_bytes() const { return 4 * (uint64_t{block_count} + 1); }
  uint64_t index_end() const { return HEADER_SIZE + used_index_bytes(); }
};

// Checks the first `length` bytes of a file (all of it, when shorter than
// MIN_IMAGE_SIZE; otherwise length is MIN_IMAGE_SIZE). Returns "" and fills `layout`,
// or says what is wrong.
std::string check_header(const uint8_t* bytes, size_t length, image_layout_info* layout);

// What a file that is no compressed image may be instead: the things people hand over
// by mistake, known by their magic numbers.
enum class foreign_kind { none, iso9660, gzip, xz, zstd, squashfs, qcow2, ext };

// How much of a file's start identify_foreign_image looks at, at most: an ISO 9660
// image's first volume descriptor lies past a 32 KiB system area.
constexpr size_t FOREIGN_PROBE_SIZE = 32774;

// Names what the first `length` bytes of a file show it to be; `none` when they show
// none of the kinds. Only a file whose header check failed should be asked, since a
// sound image's blocks could hold anything.
foreign_kind identify_foreign_image(const uint8_t* bytes, size_t length);

// The kind with its article, as in "an ISO 9660 image"; "" for none.
const char* foreign_kind_name(foreign_kind kind);

// What to say of a file whose header check found `problem`, given up to
// FOREIGN_PROBE_SIZE bytes of its start (fewer only where the file ends): what it is
// instead, when its magic number tells, as in "an ISO 9660 image, not a compressed
// image (make one with mkmivex)"; otherwise `problem` itself. unmivex and the random
// reader both say it so, in the same words.
std::string header_problem(const std::string& problem, const uint8_t* start, size_t length);

// Checks index entry k (1 to block_count), read from the file, against entry k - 1.
std::string check_entry(uint64_t k, uint32_t entry, uint32_t previous);

// Reads up to `length` bytes of the image at `offset` into `buffer`: fewer only where the
// file ends, or where a read fails, with its errno.
using index_read_function =
    std::function<read_result(uint8_t* buffer, size_t length, uint64_t offset)>;

// Takes `length` bytes of checked index entries, in order. Returns "" or why they cannot
// be kept.
using index_keep_function = std::function<std::string(const uint8_t* entries, size_t length)>;

// How reading the index ended.
struct index_check {
  std::string problem;      // "" when every entry was read and is sound
  bool damaged = false;     // the problem lies in the image, not in reading or keeping it
  uint32_t last_entry = 0;  // entry block_count, the end offset of the blocks
};

// Reads entries 1 to block_count of an image whose header `layout` describes, in order
// from offset MIN_IMAGE_SIZE on, a chunk at a time, so that memory does not follow what
// the header claims. Each entry is checked against the one before it, and each chunk
// that is whole and sound goes to `keep`.
index_check check_index(const image_layout_info& layout, const index_read_function& read,
                        const index_keep_function& keep);

// Says what a read of the index that ended at `position` before it was whole means: the
// read failed with `error`, or (when 0) the file ends there.
std::string short_index_read(uint64_t position, int error, uint32_t first_block);

// "the file ends at offset X, inside ..." for a file that stops before the end offset.
std::string truncation(uint64_t file_end, const std::string& where);
std::string inside_index(uint32_t first_block);
std::string inside_block(uint64_t block, uint32_t start, uint32_t end);

}  // namespace mivex
