/*
 * Builds expected compressed images byte by byte, plus the test data that goes into them. Input is
 * cut into zero-padded blocks, each block becomes a zlib stream of its own, and the streams follow
 * a 136-byte header and an index of 32-bit big-endian offsets. When a block fails to compress, an
 * error text takes its place, so the failure shows as a mismatch in the comparison. Two further
 * builders make a header with an enormous block count and an image whose header and index are
 * still zeros.
 */
#include "support/reference_image.h"

#include <libdeflate.h>
#include <zlib.h>
#include <filesystem>
#include <random>

#include "support/process.h"

namespace testing_support {

namespace {

const char STANDARD_SCRIPT[] =
    "#!/bin/sh\ninsmod mivex.o file=$0 && mount -r -t iso9660 /dev/mivex $1\nexit $?\n";

std::string compress_with_zlib(const std::string& block, int level) {
  uLongf length = compressBound(block.size());
  std::string out(length, '\0');
  int result = compress2(reinterpret_cast<Bytef*>(out.data()), &length,
                         reinterpret_cast<const Bytef*>(block.data()), block.size(), level);
  if (result != Z_OK) {
    return "zlib failed";
  }
  out.resize(length);
  return out;
}

std::string compress_with_libdeflate(libdeflate_compressor* compressor, const std::string& block) {
  if (compressor == nullptr) {
    return "libdeflate failed";
  }
  std::string out(libdeflate_zlib_compress_bound(compressor, block.size()), '\0');
  size_t length =
      libdeflate_zlib_compress(compressor, block.data(), block.size(), out.data(), out.size());
  if (length == 0) {
    return "libdeflate failed";
  }
  out.resize(length);
  return out;
}

// Ten bytes with a blocksize of 4 give starts 0, 4 and 8, the last block being two bytes and two
// zeros. Empty input gives no blocks; blocksize must be above zero, as it is the loop's step.
std::vector<std::string> padded_blocks(const std::string& input, uint32_t blocksize) {
  std::vector<std::string> blocks;
  for (size_t start = 0; start < input.size(); start += blocksize) {
    std::string block = input.substr(start, blocksize);
    block.resize(blocksize, '\0');
    blocks.push_back(std::move(block));
  }
  return blocks;
}

}  // namespace

std::string deflate_to_end(z_stream* stream, const std::string& data) {
  // The extra 64 bytes allow for a wrapper larger than zlib's default one, since a single deflate
  // call must fit everything.
  std::string out(compressBound(data.size()) + 64, '\0');
  stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream->avail_in = static_cast<uInt>(data.size());
  stream->next_out = reinterpret_cast<Bytef*>(out.data());
  stream->avail_out = static_cast<uInt>(out.size());
  deflate(stream, Z_FINISH);
  // total_out counts from the stream's setup, so the caller must hand over a stream that has
  // produced nothing yet.
  out.resize(stream->total_out);
  deflateEnd(stream);
  return out;
}

std::string be32(uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<char>(value >> (24 - 8 * i));
  }
  return bytes;
}

std::vector<std::string> reference_blocks(const std::string& input, uint32_t blocksize, int level) {
  std::vector<std::string> blocks = padded_blocks(input, blocksize);
  for (std::string& block : blocks) {
    block = compress_with_zlib(block, level);
  }
  return blocks;
}

std::vector<std::string> reference_libdeflate_blocks(const std::string& input, uint32_t blocksize,
                                                     int level) {
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  std::vector<std::string> blocks = padded_blocks(input, blocksize);
  for (std::string& block : blocks) {
    block = compress_with_libdeflate(compressor, block);
  }
  if (compressor != nullptr) {
    libdeflate_free_compressor(compressor);
  }
  return blocks;
}

std::string reference_image(const std::vector<std::string>& blocks, uint32_t blocksize,
                            uint64_t guessed_blocks) {
  std::string header(STANDARD_SCRIPT);
  header.resize(128, '\0');
  header += be32(blocksize) + be32(static_cast<uint32_t>(blocks.size()));
  // The header takes 128 + 4 + 4 bytes, and the first block follows the whole reserved index. With
  // guessed_blocks 3 and blocks of 10 and 20 bytes, the offsets start at 136 + 16 = 152 and the
  // index reads 152, 162, 182, 0.
  uint64_t offset = 136 + 4 * (guessed_blocks + 1);
  std::string index;
  for (const std::string& block : blocks) {
    index += be32(static_cast<uint32_t>(offset));
    offset += block.size();
  }
  index += be32(static_cast<uint32_t>(offset));
  // guessed_blocks must be at least the real block count, or this resize drops entries instead of
  // adding zeros.
  index.resize(4 * (guessed_blocks + 1), '\0');
  std::string image = header + index;
  for (const std::string& block : blocks) {
    image += block;
  }
  return image;
}

std::string reference_image(const std::string& input, uint32_t blocksize, int level,
                            uint64_t guessed_blocks) {
  return reference_image(reference_blocks(input, blocksize, level), blocksize, guessed_blocks);
}

// Recomputes the offset from the block lengths, not from the stored index, so it keeps 64 bits; k
// may be at most blocks.size().
uint64_t zlib_image::entry(size_t k) const {
  uint64_t offset = 136 + 4 * room;
  for (size_t i = 0; i < k; ++i) {
    offset += blocks[i].size();
  }
  return offset;
}

zlib_image make_zlib_image(std::string data, uint32_t blocksize, int level, uint64_t room,
                           const std::vector<size_t>& spoilt) {
  zlib_image image;
  data.resize((data.size() + blocksize - 1) / blocksize * blocksize, '\0');
  image.data = data;
  image.blocksize = blocksize;
  image.blocks = reference_blocks(data, blocksize, level);
  for (size_t k : spoilt) {
    // The flip keeps the block's length, so the index stays right. A number listed twice in spoilt
    // is flipped back.
    image.blocks[k].back() ^= 1;
  }
  image.room = room;
  // reference_image adds the end entry itself, so room is one more than guessed_blocks and must be
  // at least 1.
  image.bytes = reference_image(image.blocks, blocksize, room - 1);
  return image;
}

std::string write_billion_block_claim(const std::string& path) {
  const uint32_t blocks = 1000000000;
  std::string head(STANDARD_SCRIPT);
  head.resize(128, '\0');
  head += be32(65536) + be32(blocks);
  // This is 4000000140, which still fits in 32 bits, as do the 990 entries that fill the head from
  // byte 136 to 4096.
  uint64_t first_block = 136 + 4 * (uint64_t{blocks} + 1);
  for (uint32_t k = 0; head.size() < 4096; ++k) {
    head += be32(static_cast<uint32_t>(first_block + 100 * k));
  }
  head.resize(4096);
  write_file(path, head);
  std::filesystem::resize_file(path, BILLION_BLOCK_CLAIM_SIZE);
  return head;
}

std::string unfinished_image(const std::vector<std::string>& blocks, uint64_t guessed_blocks,
                             size_t block_count) {
  // Seeking past the end does not lengthen a file; only a written block does.
  if (block_count == 0) {
    return "";
  }
  std::string image(136 + 4 * (guessed_blocks + 1), '\0');
  for (size_t k = 0; k < block_count && k < blocks.size(); ++k) {
    image += blocks[k];
  }
  return image;
}

std::string noise(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(length, '\0');
  for (char& c : data) {
    c = static_cast<char>(random());
  }
  return data;
}

std::string varied_data(size_t length, uint32_t seed) {
  static const char WORDS[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
  std::string data;
  data.reserve(length);
  // The 1 keeps seed 0 from giving state 0, which xorshift never leaves.
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  while (data.size() < length) {
    uint32_t kind = next() % 4;
    size_t run = 1 + next() % 3000;
    for (size_t i = 0; i < run && data.size() < length; ++i) {
      if (kind == 0) {
        data += '\0';
      } else if (kind == 1) {
        data += static_cast<char>(next());
      } else {
        // Kinds 2 and 3 both land here. state does not change during such a run, so state % 7 is a
        // fixed starting shift; the - 1 leaves out the terminating null.
        data += WORDS[(i + state % 7) % (sizeof WORDS - 1)];
      }
    }
  }
  return data;
}

}  // namespace testing_support

namespace testing_support {

testing::AssertionResult same_bytes(const std::string& actual, const std::string& expected) {
  if (actual == expected) {
    return testing::AssertionSuccess();
  }
  // If one string is a prefix of the other, this ends at the shorter length.
  size_t at = 0;
  while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) {
    ++at;
  }
  return testing::AssertionFailure() << "got " << actual.size() << " bytes, expected "
                                     << expected.size() << "; first difference at offset " << at;
}

}  // namespace testing_support
