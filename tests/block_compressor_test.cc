#include "lib/block_compressor.h"

#include <gtest/gtest.h>

#include <zlib.h>
#include <string>

#include "support/reference_image.h"

namespace mivex {
namespace {

// One compressor, reused across block sizes, levels and data of every kind, must give
// compress2's bytes and result every time: a reused compressor must not carry anything
// from one block into the next.
TEST(block_compressor, matches_compress2_byte_for_byte) {
  block_compressor compressor;
  uint32_t seed = 1;
  for (uint32_t blocksize : {512u, 1024u, 4096u, 65536u, 131072u, 1536u}) {
    for (int level = -1; level <= 9; ++level) {
      for (int variant = 0; variant < 3; ++variant) {
        std::string block = testing_support::varied_data(blocksize, seed++);
        if (variant == 1) {
          block.replace(blocksize / 2, blocksize / 2, std::string(blocksize / 2, '\0'));
        }
        if (variant == 2) {
          block = std::string(blocksize - 7, 'r') + block.substr(0, 7);
        }
        const auto* in = reinterpret_cast<const Bytef*>(block.data());
        std::string expected(compressBound(blocksize), '\0');
        uLongf expected_length = expected.size();
        int expected_result = compress2(reinterpret_cast<Bytef*>(expected.data()), &expected_length,
                                        in, blocksize, level);
        std::string actual(expected.size(), '\0');
        uLongf actual_length = actual.size();
        int actual_result = compressor.compress(reinterpret_cast<uint8_t*>(actual.data()),
                                                &actual_length, in, blocksize, level);
        ASSERT_EQ(actual_result, expected_result);
        ASSERT_EQ(actual.substr(0, actual_length), expected.substr(0, expected_length))
            << "blocksize " << blocksize << " level " << level << " variant " << variant;
      }
    }
  }
}

TEST(block_compressor, too_little_room_fails_like_compress2) {
  block_compressor compressor;
  std::string block = testing_support::varied_data(4096, 77);
  std::string out(64, '\0');
  uLongf expected_length = out.size();
  int expected = compress2(reinterpret_cast<Bytef*>(out.data()), &expected_length,
                           reinterpret_cast<const Bytef*>(block.data()), block.size(), 6);
  uLongf actual_length = out.size();
  int actual = compressor.compress(reinterpret_cast<uint8_t*>(out.data()), &actual_length,
                                   reinterpret_cast<const uint8_t*>(block.data()), block.size(), 6);
  EXPECT_EQ(expected, Z_BUF_ERROR);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual_length, expected_length);
}

}  // namespace
}  // namespace mivex
