// zlib streams written bit by bit, each showing one place where libdeflate and zlib judge
// a stream differently (or the same, where the difference looked likely but is not).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace testing_support {

// Writes deflate's bits: fields from their lowest bit, Huffman codewords from their highest.
class bit_writer {
 public:
  void put(uint32_t value, unsigned bits);
  void put_codeword(uint32_t codeword, unsigned length);
  void align();  // to the next byte, as before a stored block's lengths
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  unsigned used_ = 0;  // bits of the last byte in use
};

// The canonical codewords of the code with these lengths (0: no codeword).
std::vector<uint32_t> canonical_codewords(const std::vector<uint8_t>& lengths);

// Complete lengths for `symbols` symbols, all as short as they can be.
std::vector<uint8_t> flat_lengths(unsigned symbols);

// Wraps deflate data in a zlib header and the Adler-32 of `inflated`.
std::string zlib_stream(const std::string& deflate, const std::string& inflated);

struct crafted_stream {
  std::string name;
  std::string stream;      // a whole zlib stream
  std::string inflated;    // what libdeflate makes of it (the block's size is its length)
  bool libdeflate_sound;   // libdeflate inflates it to exactly `inflated`
  std::string zlib_words;  // block_inflater's damage; empty: zlib finds it sound too
};

std::vector<crafted_stream> crafted_streams();

// Two streams of one length that inflate to "ABC" and share their CRC-32: `sound`, which
// zlib inflates, and `refused`, which libdeflate inflates and zlib refuses (288 length
// codes). The CRC-32 is matched through the padding bits of empty stored blocks in front,
// which neither inflater reads.
struct same_crc_streams {
  std::string sound;
  std::string refused;
  std::string inflated;
  std::string refused_words;
};

same_crc_streams same_crc_pair();

// A sound zlib stream of exactly `length` bytes that inflates to `inflated_size` bytes: a
// run of one byte, then bytes from `seed` kept in a stored block, as many as make up the
// length. Its own checksum is right, so only a digest of the stream tells it from another
// block's. "" when no stream of that length can be made so.
std::string zlib_stream_of_length(size_t length, size_t inflated_size, uint32_t seed);

}  // namespace testing_support
