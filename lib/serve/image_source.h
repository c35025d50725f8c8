// What the parts of random access share with one another and with their callers: the
// functions through which an image's compressed bytes come and its problems go, and what
// tells one image from another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "lib/format/format.h"
#include "lib/trust/manifest.h"

namespace mivex {

// Reads up to `length` bytes of the compressed image at `offset` into `buffer`. Returns the
// bytes read (fewer only at the end of the file) or -errno. Called from any number of
// threads at once.
using read_at_function = std::function<int64_t(uint8_t* buffer, size_t length, uint64_t offset)>;

// Told once about each damaged block, with the problem as unmivex words it after
// "unmivex: IMAGE: " (naming the block and its offset); of a burst of them only the first
// few, and then a line that counts the rest (damage_reports.h). Called from any thread.
using damage_function = std::function<void(const std::string& problem)>;

// Reads like read_at_function, and sets `*client` to the number of the client whose own
// source it read through (0: none in particular), so that the blocks it fills count as
// confirmed for that client (see block_checks).
using client_read_function =
    std::function<int64_t(uint8_t* buffer, size_t length, uint64_t offset, uint64_t* client)>;

// Why open gave no reader.
enum class open_refusal {
  none,
  unusable_image,     // the header or the index is not sound, or could not be read
  cache_too_small,    // a block does not fit in the cache
  no_memory,          // the memory to keep the index or the reader could not be had
  manifest_mismatch,  // the image's size, header or index is not the one its manifest describes
};

// The image a reader serves, enough to tell it from another cheaply. Two identities that
// are equal still need same_image's whole comparison to be taken for one image, unless
// both have a root: a manifest's root digest pins every byte that is ever read, so equal
// roots are one image, and a root is never equal to an identity without one.
struct image_identity {
  uint64_t file_size = 0;
  uint8_t header[HEADER_SIZE] = {};
  uint64_t index_digest = 0;  // over every entry of the checked index
  bool has_root = false;
  uint8_t root[DIGEST_SIZE] = {};  // the manifest's root digest: the identity, when has_root
};

bool operator==(const image_identity& a, const image_identity& b);
inline bool operator!=(const image_identity& a, const image_identity& b) {
  return !(a == b);
}

}  // namespace mivex
