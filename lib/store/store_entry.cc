/*
 * Packs contents behind a fixed header, and takes such a buffer apart again once it proves
 * consistent. The writing and the reading side share the offsets below and one checksum function,
 * so a change of layout has to reach both. A cheaper test looks at the key alone, which tells an
 * entry of another key from a damaged one. Nothing is kept between calls, and the caller owns the
 * buffers.
 */
#include "lib/store/store_entry.h"

#include <libdeflate.h>

#include <cstring>
#include <new>

#include "lib/format/format.h"
#include "lib/format/helpers.h"

namespace mivex {

namespace {

constexpr uint8_t ENTRY_MAGIC[4] = {'M', 'V', 'X', 'B'};
// The offsets follow one another: 8 + 32 bytes of key = 40, + 4 of length = 44, + 4 of checksum =
// 48, the header's size.
constexpr size_t KEY_AT = 8;
constexpr size_t LENGTH_AT = 40;
constexpr size_t CHECKSUM_AT = 44;

// libdeflate's CRC-32 is zlib's, at several times zlib's rate (it uses the CPU's carry-less
// multiplication): a lookup checks every byte it returns.
uint32_t entry_checksum(const uint8_t* header, const uint8_t* contents, size_t length) {
  uint32_t crc = libdeflate_crc32(0, header, CHECKSUM_AT);
  if (length > 0) {  // a null buffer asks for the initial value
    crc = libdeflate_crc32(crc, contents, length);
  }
  return crc;
}

}  // namespace

bool operator==(const block_key& a, const block_key& b) {
  return memcmp(a.bytes, b.bytes, BLOCK_KEY_SIZE) == 0;
}

bool encode_store_entry(const block_key& key, const uint8_t* contents, size_t length,
                        std::vector<uint8_t>* entry) {
  // The bound keeps the sum below and the cast to 32 bits from losing anything.
  if (length > STORE_ENTRY_MAX_CONTENTS) {
    return false;
  }
  try {
    entry->resize(STORE_ENTRY_HEADER_SIZE + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  uint8_t* header = entry->data();
  memcpy(header, ENTRY_MAGIC, sizeof ENTRY_MAGIC);
  store_be32(header + 4, STORE_ENTRY_VERSION);
  memcpy(header + KEY_AT, key.bytes, BLOCK_KEY_SIZE);
  store_be32(header + LENGTH_AT, uint32_t(length));
  if (length > 0) {
    memcpy(header + STORE_ENTRY_HEADER_SIZE, contents, length);
  }
  // Written last, since it covers the 44 header bytes filled in above.
  store_be32(header + CHECKSUM_AT, entry_checksum(header, contents, length));
  return true;
}

bool store_entry_names(const block_key& key, const uint8_t* bytes, size_t length) {
  return length >= KEY_AT + BLOCK_KEY_SIZE &&
         memcmp(bytes + KEY_AT, key.bytes, BLOCK_KEY_SIZE) == 0;
}

std::string parse_store_entry(const block_key& key, const uint8_t* bytes, size_t length,
                              const uint8_t** contents, size_t* contents_length) {
  if (length < STORE_ENTRY_HEADER_SIZE) {
    return "the entry is truncated: " + number(length) + " bytes, shorter than its header";
  }
  if (memcmp(bytes, ENTRY_MAGIC, sizeof ENTRY_MAGIC) != 0) {
    return "the entry is not a block store entry";
  }
  uint32_t version = load_be32(bytes + 4);
  if (version != STORE_ENTRY_VERSION) {
    return "the entry is of version " + number(version) + ", which this mivex does not know";
  }
  if (memcmp(bytes + KEY_AT, key.bytes, BLOCK_KEY_SIZE) != 0) {
    return "the entry is filed under another key";
  }
  uint64_t stated = load_be32(bytes + LENGTH_AT);
  // Cannot wrap, as shorter input was turned away above: 148 bytes hold 100. The exact match with
  // the stated length also bounds the contents handed back, which point into `bytes` and live no
  // longer than it.
  uint64_t held = length - STORE_ENTRY_HEADER_SIZE;
  if (stated != held) {
    return "the entry holds " + number(held) + " bytes of contents, and its header says " +
           number(stated);
  }
  const uint8_t* start = bytes + STORE_ENTRY_HEADER_SIZE;
  if (entry_checksum(bytes, start, held) != load_be32(bytes + CHECKSUM_AT)) {
    return "the entry does not match its checksum";
  }
  *contents = start;
  *contents_length = size_t(held);
  return "";
}

}  // namespace mivex
