#include "lib/format/format.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/format/index_block.h"

namespace mivex {
namespace {

TEST(format, header_holds_script_zero_fill_and_big_endian_fields) {
  header_bytes header = encode_header(65536, 0x01020304);
  std::string expected =
      "#!/bin/sh\ninsmod mivex.o file=$0 && mount -r -t iso9660 /dev/mivex $1\nexit $?\n";
  ASSERT_EQ(expected.size(), 78u);
  expected.resize(128, '\0');
  expected += std::string("\x00\x01\x00\x00\x01\x02\x03\x04", 8);
  EXPECT_EQ(std::string(header.begin(), header.end()), expected);
}

TEST(format, header_decodes_to_what_was_encoded) {
  header_bytes header = encode_header(512, 7);
  image_header decoded = decode_header(header.data());
  EXPECT_EQ(decoded.blocksize, 512u);
  EXPECT_EQ(decoded.block_count, 7u);
  EXPECT_TRUE(decoded.standard_script);
  header[10] = 'X';
  EXPECT_FALSE(decode_header(header.data()).standard_script);
}

TEST(format, be32_round_trips_extremes) {
  for (uint32_t value : {0u, 1u, 0x80000000u, 0xdeadbeefu, 0xffffffffu}) {
    uint8_t bytes[4];
    store_be32(bytes, value);
    EXPECT_EQ(bytes[0], value >> 24);
    EXPECT_EQ(bytes[3], value & 0xff);
    EXPECT_EQ(load_be32(bytes), value);
  }
}

TEST(format, index_entries_are_big_endian_and_unset_ones_zero) {
  index_block index;
  ASSERT_TRUE(index.allocate(3));
  EXPECT_EQ(index.size_in_bytes(), 12u);
  index.set_entry(0, 148);
  index.set_entry(1, 0x11223344);
  std::string bytes(reinterpret_cast<const char*>(index.data()), 12);
  EXPECT_EQ(bytes, std::string("\x00\x00\x00\x94\x11\x22\x33\x44\x00\x00\x00\x00", 12));
  EXPECT_EQ(index.entry(1), 0x11223344u);
}

TEST(format, compressed_room_covers_zlib_worst_case) {
  // The room offered to compress2 must hold the largest stream zlib can make.
  for (uint32_t size : {512u, 4096u, 65536u, 262144u, 1u << 24}) {
    uint64_t stored_worst = size + 5 * (size / 16383 + 1) + 6;
    EXPECT_GE(compressed_room(size), stored_worst) << size;
  }
}

}  // namespace
}  // namespace mivex
