// What an image must hold, worked out here with zlib directly and without any of the
// tool's own code, so that the tests compare the tool against an independent result.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// The input cut into blocks, the last one padded with zeros, each compressed alone.
std::vector<std::string> reference_blocks(const std::string& input, uint32_t blocksize, int level);

// The same blocks as libdeflate's zlib compressor makes them at `level` (1 to 12), each
// with all the room libdeflate may want.
std::vector<std::string> reference_libdeflate_blocks(const std::string& input, uint32_t blocksize,
                                                     int level);

// The complete image: header, an index of guessed_blocks + 1 entries (unused ones zero),
// and the blocks.
std::string reference_image(const std::vector<std::string>& blocks, uint32_t blocksize,
                            uint64_t guessed_blocks);

std::string reference_image(const std::string& input, uint32_t blocksize, int level,
                            uint64_t guessed_blocks);

// An image made with reference_image, with what it was made of: the input padded to
// whole blocks, the blocks, and the index room, as `room` entries.
struct zlib_image {
  std::string data;
  uint32_t blocksize = 0;
  std::vector<std::string> blocks;
  uint64_t room = 0;
  std::string bytes;

  // Where block k starts in the image (k = block count: the end offset).
  uint64_t entry(size_t k) const;
};

// Blocks whose numbers are in `spoilt` have the last byte of their check value flipped,
// so that they no longer inflate as sound zlib streams.
zlib_image make_zlib_image(std::string data, uint32_t blocksize, int level, uint64_t room,
                           const std::vector<size_t>& spoilt = {});

// Writes at `path` a sparse file of BILLION_BLOCK_CLAIM_SIZE bytes whose first 4 KB, all
// it holds, are a header that claims a billion blocks of 64 KiB and the sound start of
// their index (entries 100 bytes apart). Returns those 4 KB.
constexpr uint64_t BILLION_BLOCK_CLAIM_SIZE = uint64_t{5} << 30;
std::string write_billion_block_claim(const std::string& path);

// What a failed run leaves: the reserved room for header and index as zeros, then the
// first `block_count` blocks.
std::string unfinished_image(const std::vector<std::string>& blocks, uint64_t guessed_blocks,
                             size_t block_count);

// Deflates all of `data` through `stream`, which the caller has set up (wrapper,
// dictionary, level), and ends the stream.
std::string deflate_to_end(z_stream* stream, const std::string& data);

// Deterministic test data: a mix of text-like runs, zeros and noise.
std::string varied_data(size_t length, uint32_t seed);

// Random bytes that no compressor can shrink.
std::string noise(size_t length, uint32_t seed);

std::string be32(uint32_t value);

// Compares two byte strings and, when they differ, says where instead of printing both.
testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected);

}  // namespace testing_support
