// The on-disk layout of a compressed image: a 136-byte header that starts with a
// shell script, a table of big-endian block offsets, then one zlib stream per block.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace mivex {

constexpr uint32_t HEADER_SIZE = 136;
constexpr uint32_t SCRIPT_SIZE = 128;
constexpr uint32_t DEFAULT_BLOCKSIZE = 65536;
constexpr uint32_t DEFAULT_IMAGESIZE = 2000000000;
constexpr uint32_t KMALLOC_LIMIT = 262144;

// Offsets in the index are 32-bit, so nothing in an image may lie at or past 4 GiB.
constexpr uint64_t MAX_IMAGE_OFFSET = UINT32_MAX;

// Running the image as a script loads the driver on the image itself and mounts it;
// the exit keeps the shell from reading on into the binary part of the file.
constexpr char SCRIPT_TEXT[] =
    "#!/bin/sh\ninsmod mivex.o file=$0 && mount -r -t iso9660 /dev/mivex $1\nexit $?\n";
constexpr size_t SCRIPT_TEXT_LENGTH = sizeof(SCRIPT_TEXT) - 1;
static_assert(SCRIPT_TEXT_LENGTH == 78);

using header_bytes = std::array<uint8_t, HEADER_SIZE>;

// The decoded form of a header, as a reader sees it.
struct image_header {
  uint32_t blocksize = 0;
  uint32_t block_count = 0;
  bool standard_script = false;  // the script field is exactly the one this tool writes
};

void store_be32(uint8_t* out, uint32_t value);
uint32_t load_be32(const uint8_t* in);

header_bytes encode_header(uint32_t blocksize, uint32_t block_count);
image_header decode_header(const uint8_t* bytes);

// Size of a compressor's room for one block. It is larger than zlib's own bound, so
// compress2 never runs out of room whatever the data.
inline size_t compressed_room(uint32_t blocksize) {
  return size_t{blocksize} + blocksize / 1000 + 12;
}

}  // namespace mivex
