/*
 * Converts between a header's fields and its bytes on disk, storing numbers high byte first
 * whatever the machine's own byte order.
 */
#include "lib/format/format.h"

#include <cstring>

namespace mivex {

void store_be32(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>(value >> 24);
  out[1] = static_cast<uint8_t>(value >> 16);
  out[2] = static_cast<uint8_t>(value >> 8);
  out[3] = static_cast<uint8_t>(value);
}

uint32_t load_be32(const uint8_t* in) {
  return uint32_t{in[0]} << 24 | uint32_t{in[1]} << 16 | uint32_t{in[2]} << 8 | uint32_t{in[3]};
}

header_bytes encode_header(uint32_t blocksize, uint32_t block_count) {
  // The zeros matter: the script fills 78 bytes, and the 50 after it, up to the block size at 128,
  // are part of what decode_header compares.
  header_bytes header{};
  std::memcpy(header.data(), SCRIPT_TEXT, SCRIPT_TEXT_LENGTH);
  store_be32(header.data() + SCRIPT_SIZE, blocksize);
  store_be32(header.data() + SCRIPT_SIZE + 4, block_count);
  return header;
}

image_header decode_header(const uint8_t* bytes) {
  image_header header;
  header.blocksize = load_be32(bytes + SCRIPT_SIZE);
  header.block_count = load_be32(bytes + SCRIPT_SIZE + 4);
  header_bytes standard = encode_header(0, 0);
  header.standard_script = std::memcmp(bytes, standard.data(), SCRIPT_SIZE) == 0;
  return header;
}

}  // namespace mivex
