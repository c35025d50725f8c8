// An entry of the block store as it lies on disk: a header that names the key and the
// length of the contents, and a checksum over both and the contents, then the contents (a
// block's compressed stream as it was fetched). The store writes an entry whole in one
// transaction, but whatever it reads back is checked again here, so that an entry torn by
// a crash, damaged on disk or filed under another key is dropped and never returned.
//
// The header, 48 bytes, its integers big-endian as in the image:
//   0   4  magic "MVXB"
//   4   4  version: 1
//   8  32  the key
//  40   4  the length N of the contents
//  44   4  CRC-32 (zlib's polynomial) of bytes 0 to 43, then of the N bytes of contents
//  48   N  the contents
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mivex {

constexpr size_t BLOCK_KEY_SIZE = 32;
constexpr size_t STORE_ENTRY_HEADER_SIZE = 48;
constexpr uint32_t STORE_ENTRY_VERSION = 1;
// No block's stream comes near this; an entry claiming more is damaged.
constexpr uint32_t STORE_ENTRY_MAX_CONTENTS = 16 << 20;

struct block_key {
  uint8_t bytes[BLOCK_KEY_SIZE] = {};
};

bool operator==(const block_key& a, const block_key& b);

// The entry for `key` holding `contents`: header and contents, ready to be written.
// False when `length` passes STORE_ENTRY_MAX_CONTENTS or the memory cannot be had.
bool encode_store_entry(const block_key& key, const uint8_t* contents, size_t length,
                        std::vector<uint8_t>* entry);

// Whether `length` bytes read back from disk name `key` as theirs: an entry of another key
// (or none) is not damaged, only not this key's.
bool store_entry_names(const block_key& key, const uint8_t* bytes, size_t length);

// Checks `length` bytes read back from disk as the entry of `key`. Returns "" and sets
// `*contents` and `*contents_length` to the contents inside `bytes`, or says what is wrong
// with it ("the entry is truncated", "... is filed under another key", "... does not match
// its checksum").
std::string parse_store_entry(const block_key& key, const uint8_t* bytes, size_t length,
                              const uint8_t** contents, size_t* contents_length);

}  // namespace mivex
