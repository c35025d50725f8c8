/*
 * Holds block_compressor to the exact output of the libraries it stands in for: compress2 for zlib
 * levels and libdeflate's own zlib-format call for libdeflate levels. Each test keeps one
 * compressor for all its blocks, so state left over from an earlier size, level or library shows
 * up as a mismatch. The references are computed at run time by the linked libraries, so no
 * compressed bytes are stored here.
 */
#include "lib/build/block_compressor.h"

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>
#include <string>

#include "lib/format/format.h"
#include "support/reference_image.h"

namespace mivex {
namespace {

// One compressor, reused across block sizes, levels and data of every kind, must give
// compress2's bytes and result every time: a reused compressor must not carry anything
// from one block into the next.
TEST(block_compressor, matches_compress2_byte_for_byte) {
  block_compressor compressor;
  uint32_t seed = 1;
  // 1536 comes last on purpose of coverage: it follows the largest size and is not a power of two.
  for (uint32_t blocksize : {512u, 1024u, 4096u, 65536u, 131072u, 1536u}) {
    // Level -1 is zlib's default level and 0 stores the data uncompressed, so both ends of
    // compress2's range are covered.
    for (int level = -1; level <= 9; ++level) {
      for (int variant = 0; variant < 3; ++variant) {
        std::string block = testing_support::varied_data(blocksize, seed++);
        // Variant 0 keeps the data as generated; variant 1 zeroes the second half, bytes 256 to
        // 511 of a 512-byte block.
        if (variant == 1) {
          block.replace(blocksize / 2, blocksize / 2, std::string(blocksize / 2, '\0'));
        }
        // One long run with a short different tail: 505 times 'r' and then 7 generated bytes for a
        // 512-byte block, so the size stays the same.
        if (variant == 2) {
          block = std::string(blocksize - 7, 'r') + block.substr(0, 7);
        }
        const auto* in = reinterpret_cast<const Bytef*>(block.data());
        std::string expected(compressBound(blocksize), '\0');
        // The length goes in as the room available and comes back as the bytes written.
        uLongf expected_length = expected.size();
        int expected_result = compress2(reinterpret_cast<Bytef*>(expected.data()), &expected_length,
                                        in, blocksize, level);
        std::string actual(expected.size(), '\0');
        uLongf actual_length = actual.size();
        int actual_result = compressor.compress(reinterpret_cast<uint8_t*>(actual.data()),
                                                &actual_length, in, blocksize, level);
        ASSERT_EQ(actual_result, expected_result);
        // Only the reported lengths are compared, since the rest of each buffer is zero fill;
        // differing lengths fail here too.
        ASSERT_EQ(actual.substr(0, actual_length), expected.substr(0, expected_length))
            << "blocksize " << blocksize << " level " << level << " variant " << variant;
      }
    }
  }
}

TEST(block_compressor, too_little_room_fails_like_compress2) {
  block_compressor compressor;
  std::string block = testing_support::varied_data(4096, 77);
  // Both calls write into this buffer in turn, which works because only results and lengths are
  // compared, never the bytes.
  std::string out(64, '\0');
  uLongf expected_length = out.size();
  int expected = compress2(reinterpret_cast<Bytef*>(out.data()), &expected_length,
                           reinterpret_cast<const Bytef*>(block.data()), block.size(), 6);
  uLongf actual_length = out.size();
  int actual = compressor.compress(reinterpret_cast<uint8_t*>(out.data()), &actual_length,
                                   reinterpret_cast<const uint8_t*>(block.data()), block.size(), 6);
  // Pins the error itself; without it the test would also pass if both calls succeeded.
  EXPECT_EQ(expected, Z_BUF_ERROR);
  EXPECT_EQ(actual, expected);
  EXPECT_EQ(actual_length, expected_length);
}

// What libdeflate itself makes of the block, given all the room it may want.
std::string libdeflate_stream(const std::string& block, int level) {
  // A fresh compressor for each call keeps the reference free of anything earlier blocks could
  // leave. The level must be one libdeflate accepts, as the result is not checked for null.
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  std::string out(libdeflate_zlib_compress_bound(compressor, block.size()), '\0');
  size_t length =
      libdeflate_zlib_compress(compressor, block.data(), block.size(), out.data(), out.size());
  libdeflate_free_compressor(compressor);
  out.resize(length);
  return out;
}

struct stream_result {
  int result;
  std::string stream;
};

stream_result compress_into(block_compressor& compressor, const std::string& block, size_t room,
                            compressor_kind kind, int level) {
  std::string out(room, '\0');
  uLongf length = room;
  int result = compressor.compress(reinterpret_cast<uint8_t*>(out.data()), &length,
                                   reinterpret_cast<const uint8_t*>(block.data()), block.size(),
                                   kind, level);
  // Cuts the buffer to the length compress left behind, on failure as well, so an empty stream in
  // a test means that length was set to 0.
  out.resize(length);
  return {result, out};
}

// One compressor that goes from level to level and between the two libraries gives
// libdeflate's bytes for every libdeflate block and compress2's for every zlib one.
TEST(block_compressor, libdeflate_levels_match_libdeflate_byte_for_byte) {
  block_compressor compressor;
  uint32_t seed = 100;
  for (uint32_t blocksize : {512u, 4096u, 65536u, 131072u}) {
    for (int level = LIBDEFLATE_MIN_LEVEL; level <= LIBDEFLATE_MAX_LEVEL; ++level) {
      SCOPED_TRACE("blocksize " + std::to_string(blocksize) + " level " + std::to_string(level));
      std::string block = testing_support::varied_data(blocksize, seed++);
      size_t room = compressed_room(blocksize);
      stream_result got =
          compress_into(compressor, block, room, compressor_kind::libdeflate, level);
      ASSERT_EQ(got.result, Z_OK);
      ASSERT_EQ(got.stream, libdeflate_stream(block, level));

      // Wraps libdeflate's higher levels into zlib's 0 to 9: 9 stays 9, 10 becomes 0 and 12
      // becomes 2.
      int zlib_level = level % 10;
      std::string expected(compressBound(blocksize), '\0');
      uLongf expected_length = expected.size();
      ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(expected.data()), &expected_length,
                          reinterpret_cast<const Bytef*>(block.data()), blocksize, zlib_level),
                Z_OK);
      expected.resize(expected_length);
      // The same block goes through the same compressor again, so the library changes on every
      // call, in both directions.
      got = compress_into(compressor, block, room, compressor_kind::zlib, zlib_level);
      ASSERT_EQ(got.result, Z_OK);
      ASSERT_EQ(got.stream, expected);
    }
  }
}

// libdeflate wants some bytes to spare past its stream; the compressor still fits a
// stream into room of exactly its length, and refuses one byte less.
TEST(block_compressor, libdeflate_fills_its_room_to_the_last_byte) {
  block_compressor compressor;
  for (uint32_t blocksize : {512u, 4096u, 65536u}) {
    std::string block = testing_support::varied_data(blocksize, blocksize);
    for (int level : {1, 6, 12}) {
      SCOPED_TRACE("blocksize " + std::to_string(blocksize) + " level " + std::to_string(level));
      std::string expected = libdeflate_stream(block, level);
      stream_result exact =
          compress_into(compressor, block, expected.size(), compressor_kind::libdeflate, level);
      EXPECT_EQ(exact.result, Z_OK);
      EXPECT_EQ(exact.stream, expected);
      // The reference length is the exact boundary: if the stream takes 300 bytes, room for 300
      // must succeed and room for 299 must fail.
      stream_result short_room =
          compress_into(compressor, block, expected.size() - 1, compressor_kind::libdeflate, level);
      EXPECT_EQ(short_room.result, Z_BUF_ERROR);
      EXPECT_EQ(short_room.stream, "");
    }
  }
}

// The room a block gets holds libdeflate's stream of even the data it cannot shrink.
TEST(block_compressor, libdeflate_fits_incompressible_blocks_in_the_room) {
  block_compressor compressor;
  for (uint32_t blocksize : {512u, 1024u, 4096u, 65536u, 1048576u}) {
    std::string block(blocksize, '\0');
    uint32_t state = blocksize;
    for (char& byte : block) {
      state = state * 1103515245u + 12345u;
      // Takes bits 23 to 30, because the low bits of such a generator repeat quickly (the lowest
      // just alternates). Bit 23 repeats only after 2^24 steps, well past the largest block of
      // 2^20 bytes.
      byte = static_cast<char>(state >> 23);
    }
    for (int level = LIBDEFLATE_MIN_LEVEL; level <= LIBDEFLATE_MAX_LEVEL; ++level) {
      SCOPED_TRACE("blocksize " + std::to_string(blocksize) + " level " + std::to_string(level));
      // The room comes from compressed_room, not from libdeflate's own bound, so Z_OK shows that
      // it suffices at each level.
      stream_result got = compress_into(compressor, block, compressed_room(blocksize),
                                        compressor_kind::libdeflate, level);
      ASSERT_EQ(got.result, Z_OK);
      ASSERT_EQ(got.stream, libdeflate_stream(block, level));
    }
  }
}

TEST(block_compressor, libdeflate_without_room_fails_like_zlib) {
  block_compressor compressor;
  std::string block = testing_support::varied_data(4096, 77);
  // The same block and 64 bytes of room as in the compress2 test above, but here the reported
  // length must be 0.
  stream_result got = compress_into(compressor, block, 64, compressor_kind::libdeflate, 6);
  EXPECT_EQ(got.result, Z_BUF_ERROR);
  EXPECT_EQ(got.stream, "");
}

}  // namespace
}  // namespace mivex
