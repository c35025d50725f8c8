// The block store's entry format, as read back from disk. An input is the key looked up
// (32 bytes) and then the bytes found under it. Whatever they are, parsing never reads
// past them nor allocates by what they say, and an entry it accepts is exactly the one
// that encoding its contents under that key makes: nothing else is ever returned. And any
// bytes, stored as contents, come back whole.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/store/store_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < mivex::BLOCK_KEY_SIZE) {
    return 0;
  }
  mivex::block_key key;
  memcpy(key.bytes, data, mivex::BLOCK_KEY_SIZE);
  const uint8_t* bytes = data + mivex::BLOCK_KEY_SIZE;
  size_t length = size - mivex::BLOCK_KEY_SIZE;

  const uint8_t* contents = nullptr;
  size_t contents_length = 0;
  std::vector<uint8_t> again;
  if (mivex::parse_store_entry(key, bytes, length, &contents, &contents_length).empty()) {
    if (contents < bytes || contents + contents_length > bytes + length ||
        !mivex::encode_store_entry(key, contents, contents_length, &again) ||
        again.size() != length || memcmp(again.data(), bytes, length) != 0) {
      abort();
    }
  }

  std::vector<uint8_t> entry;
  if (!mivex::encode_store_entry(key, bytes, length, &entry) ||
      !mivex::parse_store_entry(key, entry.data(), entry.size(), &contents, &contents_length)
           .empty() ||
      contents_length != length || memcmp(contents, bytes, length) != 0) {
    abort();
  }
  return 0;
}
