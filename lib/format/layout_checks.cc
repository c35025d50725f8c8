/*
 * Decides whether an image's header and index are sound, and words each refusal as a returned
 * string, "" meaning sound. check_header has to come first, because check_index takes its bounds
 * and starting entry from the layout filled there, then walks the index through the caller's read
 * and keep functions. For a refused header, header_problem looks for a known magic number to give
 * a better answer. No state is kept between calls.
 */
#include "lib/format/layout_checks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

// The index is read and checked this many bytes at a time.
constexpr size_t INDEX_CHUNK = 65536;

}  // namespace

// The all-zero test runs first, since a zeroed header would otherwise be refused for its block
// size of 0. `layout` is filled before entry 0 is judged, so its values count only when "" is
// returned.
std::string check_header(const uint8_t* bytes, size_t length, image_layout_info* layout) {
  // An interrupted mkmivex leaves the reserved room for the header and index unwritten.
  if (length >= HEADER_SIZE && all_zero(bytes, HEADER_SIZE)) {
    return "not a finished image: its header is all zeros, as an interrupted mkmivex run "
           "leaves it";
  }
  if (length < MIN_IMAGE_SIZE) {
    return "too short to be an image: " + number(length) +
           " bytes, but the header and entry 0 take " + number(MIN_IMAGE_SIZE);
  }
  image_header header = decode_header(bytes);
  if (header.blocksize == 0 || header.blocksize % 512 != 0) {
    return "bad block size " + number(header.blocksize) + " at offset " + number(SCRIPT_SIZE) +
           ": it must be a non-zero multiple of 512";
  }
  layout->blocksize = header.blocksize;
  layout->block_count = header.block_count;
  layout->standard_script = header.standard_script;
  layout->first_block = load_be32(bytes + HEADER_SIZE);
  // The sum is 64-bit, so a huge block count cannot wrap: 4294967295 blocks need 2^34 bytes of
  // index, more than a 32-bit entry 0 can reach, and are refused. A gap before the first block is
  // accepted.
  if (layout->first_block < layout->index_end()) {
    return "index too small: entry 0 (at offset " + number(HEADER_SIZE) + ") is " +
           number(layout->first_block) + ", but " + number(layout->block_count) +
           " blocks need the first block at offset " + number(layout->index_end()) + " or later";
  }
  return "";
}

namespace {

struct foreign_magic {
  foreign_kind kind;
  size_t offset;
  const char* bytes;
  size_t length;
};

// Lengths are spelled out because the xz magic ends in a zero byte, where strlen would stop.
constexpr foreign_magic FOREIGN_MAGICS[] = {
    {foreign_kind::gzip, 0, "\x1f\x8b", 2},
    {foreign_kind::xz, 0, "\xfd\x37\x7a\x58\x5a\x00", 6},
    {foreign_kind::zstd, 0, "\x28\xb5\x2f\xfd", 4},
    {foreign_kind::squashfs, 0, "hsqs", 4},  // 0x73717368, little-endian
    {foreign_kind::qcow2, 0, "QFI\xfb", 4},
    // The identifier of the first volume descriptor, at sector 16 of 2048 bytes.
    {foreign_kind::iso9660, 32769, "CD001", 5},
    // The superblock's magic number, 0xEF53 little-endian, 56 bytes into the superblock
    // that follows a boot block of 1024 bytes. It is the shortest magic here and lies
    // where a hybrid ISO keeps its partition table, so it is asked after the others.
    {foreign_kind::ext, 1080, "\x53\xef", 2},
};

}  // namespace

foreign_kind identify_foreign_image(const uint8_t* bytes, size_t length) {
  for (const foreign_magic& magic : FOREIGN_MAGICS) {
    // Passes over a magic that the bytes given do not reach: ISO 9660 needs 32769 + 5 = 32774 of
    // them.
    if (length >= magic.offset + magic.length &&
        std::memcmp(bytes + magic.offset, magic.bytes, magic.length) == 0) {
      return magic.kind;
    }
  }
  return foreign_kind::none;
}

const char* foreign_kind_name(foreign_kind kind) {
  switch (kind) {
    case foreign_kind::none:
      return "";
    case foreign_kind::iso9660:
      return "an ISO 9660 image";
    case foreign_kind::gzip:
      return "a gzip file";
    case foreign_kind::xz:
      return "an xz file";
    case foreign_kind::zstd:
      return "a zstd file";
    case foreign_kind::squashfs:
      return "a squashfs image";
    case foreign_kind::qcow2:
      return "a qcow2 image";
    case foreign_kind::ext:
      return "an ext2/ext3/ext4 image";
  }
  return "";
}

std::string header_problem(const std::string& problem, const uint8_t* start, size_t length) {
  foreign_kind kind = identify_foreign_image(start, length);
  if (kind == foreign_kind::none) {
    return problem;
  }
  return std::string(foreign_kind_name(kind)) + ", not a compressed image (make one with mkmivex)";
}

// Entry k ends block k - 1 and starts block k, so equal entries, which would make an empty block,
// are refused too.
std::string check_entry(uint64_t k, uint32_t entry, uint32_t previous) {
  if (entry > previous) {
    return "";
  }
  return "block " + number(k - 1) + " at offset " + number(previous) + ": its end, index entry " +
         number(k) + " at offset " + number(HEADER_SIZE + 4 * k) + ", is " + number(entry) +
         "; the offsets must strictly increase";
}

index_check check_index(const image_layout_info& layout, const index_read_function& read,
                        const index_keep_function& keep) {
  index_check check;
  std::vector<uint8_t> chunk(INDEX_CHUNK);
  uint64_t position = MIN_IMAGE_SIZE;
  uint64_t k = 1;
  uint32_t previous = layout.first_block;
  while (position < layout.index_end()) {
    // With 20000 blocks, 80000 bytes follow entry 0: a chunk of 65536, then one of 14464. `wanted`
    // is always a multiple of 4, so no entry straddles two chunks.
    size_t wanted =
        static_cast<size_t>(std::min<uint64_t>(INDEX_CHUNK, layout.index_end() - position));
    read_result got = read(chunk.data(), wanted, position);
    // Whole entries of a short read are checked too, so a bad one is reported ahead of the
    // truncation. Of 10 bytes, two entries are checked and 2 bytes left over.
    for (size_t at = 0; at + 4 <= got.bytes; at += 4, ++k) {
      uint32_t entry = load_be32(chunk.data() + at);
      check.problem = check_entry(k, entry, previous);
      if (!check.problem.empty()) {
        check.damaged = true;
        return check;
      }
      previous = entry;
    }
    // Advanced before the short-read test, whose message needs the offset where the bytes stopped.
    position += got.bytes;
    if (got.bytes < wanted) {
      check.problem = short_index_read(position, got.error, layout.first_block);
      check.damaged = got.error == 0;
      return check;
    }
    // Earlier chunks have already been handed over when a later one proves bad, so what was kept
    // is complete only once the final result has no problem.
    check.problem = keep(chunk.data(), got.bytes);
    if (!check.problem.empty()) {
      return check;
    }
  }
  // With no blocks the loop never runs, and this is entry 0.
  check.last_entry = previous;
  return check;
}

std::string short_index_read(uint64_t position, int error, uint32_t first_block) {
  if (error != 0) {
    return cannot_read(position, error);
  }
  return truncation(position, inside_index(first_block));
}

std::string truncation(uint64_t file_end, const std::string& where) {
  return "truncated: the file ends at offset " + number(file_end) + ", " + where;
}

std::string inside_index(uint32_t first_block) {
  return "inside the index, which ends at offset " + number(first_block);
}

std::string inside_block(uint64_t block, uint32_t start, uint32_t end) {
  return "inside block " + number(block) + " (offset " + number(start) + " to " + number(end) + ")";
}

}  // namespace mivex
