// The keys of the block store. With a manifest, a block's key is its compressed stream's
// SHA-256 as the manifest records it, so that every image and version holding the same
// stream shares its entry. Without one, the key pins the image as far as it can be pinned
// from outside (where it was read, its size, the server's validator and a digest of its
// header and index) and names the block in it: a changed image gets new keys, as far as
// its validator or its layout tells the change.
//
// A key without a manifest is the SHA-256 of a record that begins "mivex block key", which
// no zlib stream does (its first byte names no compression method), so it is never the
// digest of a block's stream: the two kinds of key cannot meet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/store/store_entry.h"

namespace mivex {

// What pins an image that has no manifest.
struct pinned_image {
  std::string location;   // the URL as resolved (after redirects), or the file's path
  uint64_t size = 0;      // the image file's size in bytes
  std::string validator;  // the server's ETag or Last-Modified as it gave it; "" when none
  uint8_t layout_digest[BLOCK_KEY_SIZE] = {};  // image_layout_digest of its header and index
};

// SHA-256 of the image's bytes from 0 to the end of its index (header and index entries),
// as a manifest's layout digest is. False only when libcrypto fails.
bool image_layout_digest(const uint8_t* header_and_index, size_t length,
                         uint8_t out[BLOCK_KEY_SIZE]);

// The key of block `block` of an image that has no manifest. False only when libcrypto
// fails or memory cannot be had.
bool block_key_without_manifest(const pinned_image& image, uint64_t block, block_key* key);

// The key of a block that a manifest describes: its stream's digest as recorded.
block_key block_key_from_digest(const uint8_t digest[BLOCK_KEY_SIZE]);

}  // namespace mivex
