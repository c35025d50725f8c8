/*
 * Derives a block's key in one of two ways: by hashing a tagged record of the image's identity and
 * the block number, or by copying a digest already at hand.
 */
#include "lib/store/block_key.h"

#include <openssl/evp.h>

#include <cstring>
#include <new>
#include <vector>

namespace mivex {

namespace {

// Changing this text, or the order or width of the fields after it, changes every key hashed from
// a record, so entries stored earlier are no longer found.
constexpr char KEY_RECORD_TAG[] = "mivex block key 1";

bool sha256(const uint8_t* bytes, size_t length, uint8_t out[BLOCK_KEY_SIZE]) {
  unsigned int written = 0;
  return EVP_Digest(bytes, length, out, &written, EVP_sha256(), nullptr) == 1 &&
         written == BLOCK_KEY_SIZE;
}

// Most significant byte first, whatever the host's byte order: 258 appends six zero bytes, then 1
// and 2.
void append_be64(std::vector<uint8_t>* record, uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) {
    record->push_back(uint8_t(value >> shift));
  }
}

// A text field with its length in front, so that no two records read alike.
void append_text(std::vector<uint8_t>* record, const std::string& text) {
  append_be64(record, text.size());
  record->insert(record->end(), text.begin(), text.end());
}

}  // namespace

bool image_layout_digest(const uint8_t* header_and_index, size_t length,
                         uint8_t out[BLOCK_KEY_SIZE]) {
  return sha256(header_and_index, length, out);
}

bool block_key_without_manifest(const pinned_image& image, uint64_t block, block_key* key) {
  std::vector<uint8_t> record;
  try {
    record.assign(KEY_RECORD_TAG, KEY_RECORD_TAG + sizeof KEY_RECORD_TAG);  // with its NUL
    append_text(&record, image.location);
    append_be64(&record, image.size);
    append_text(&record, image.validator);
    // Needs no length in front, as its size is fixed.
    record.insert(record.end(), image.layout_digest, image.layout_digest + BLOCK_KEY_SIZE);
    append_be64(&record, block);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return sha256(record.data(), record.size(), key->bytes);
}

block_key block_key_from_digest(const uint8_t digest[BLOCK_KEY_SIZE]) {
  block_key key;
  memcpy(key.bytes, digest, BLOCK_KEY_SIZE);
  return key;
}

}  // namespace mivex
