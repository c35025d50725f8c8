// Tests of random access to an image: images made by the built mkmivex (or, for damage
// and hostile layouts, built here from zlib's own streams), read at random offsets from
// one thread and many, and compared byte for byte with the input. Problems are compared
// with what the built unmivex prints for the same file.
#include <gtest/gtest.h>

#include <zlib.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/random_reader.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const std::string MKMIVEX = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;

// Random bytes that no compressor can shrink.
std::string noise(size_t length, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(length, '\0');
  for (char& c : data) {
    c = static_cast<char>(random());
  }
  return data;
}

// An input of `blocks` blocks whose kinds follow `pattern`: 'z' zeros, 'r' noise,
// 'c' compressible text-like data; the last block is cut short by `short_by` bytes.
std::string mixed_input(uint32_t blocksize, const std::string& pattern, size_t blocks,
                        size_t short_by = 0) {
  std::string input;
  for (size_t k = 0; k < blocks; ++k) {
    char kind = pattern[k % pattern.size()];
    uint32_t seed = static_cast<uint32_t>(k + 1);
    if (kind == 'z') {
      input += std::string(blocksize, '\0');
    } else if (kind == 'r') {
      input += noise(blocksize, seed);
    } else {
      input += varied_data(blocksize, seed);
    }
  }
  input.resize(input.size() - short_by);
  return input;
}

// What the reader must show: the input padded with zeros to whole blocks.
std::string padded(const std::string& input, uint32_t blocksize) {
  std::string out = input;
  out.resize((input.size() + blocksize - 1) / blocksize * blocksize, '\0');
  return out;
}

// Runs the built mkmivex on `input`. Returns the image's bytes.
std::string make_image(const temp_dir& dir, const std::string& input, uint32_t blocksize,
                       const std::vector<std::string>& extra = {}) {
  std::string in = dir.file("input");
  std::string out = dir.file("image.mivex");
  write_file(in, input);
  std::vector<std::string> argv = {MKMIVEX, "-b", std::to_string(blocksize)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(in);
  argv.push_back(out);
  process_result result = run_process(argv);
  EXPECT_EQ(result.status, 0) << result.err;
  return read_file(out);
}

// An image held in memory, read through read_at from any thread. It can be made to fail
// or to look shorter, as a file that goes bad or is cut while in use.
struct memory_image {
  explicit memory_image(std::string bytes) : bytes(std::move(bytes)) {
    visible = this->bytes.size();
  }

  mivex::read_at_function reader() {
    return [this](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
      reads.fetch_add(1);
      int error = fail_with.load();
      if (error != 0) {
        return -error;
      }
      uint64_t end = visible.load();
      if (offset >= end) {
        return 0;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
      std::memcpy(buffer, bytes.data() + offset, n);
      return static_cast<int64_t>(n);
    };
  }

  std::string bytes;
  std::atomic<uint64_t> visible{0};
  std::atomic<int> fail_with{0};
  std::atomic<uint64_t> reads{0};
};

// Collects what on_damage is told, from any thread.
struct damage_log {
  mivex::damage_function function() {
    return [this](const std::string& problem) {
      std::lock_guard<std::mutex> guard(lock);
      problems.push_back(problem);
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard<std::mutex> guard(lock);
    return problems;
  }
  std::mutex lock;
  std::vector<std::string> problems;
};

std::unique_ptr<mivex::random_reader> open_image(memory_image& image,
                                                 const mivex::random_reader_options& options,
                                                 std::string* problem) {
  return mivex::random_reader::open(image.reader(), image.bytes.size(), options, problem);
}

// Reads `length` bytes at `offset` into a string; the result code goes to `*result`.
std::string read_range(mivex::random_reader& reader, uint64_t offset, size_t length,
                       int64_t* result) {
  std::string out(length, '\x5a');
  *result = reader.read(reinterpret_cast<uint8_t*>(out.data()), length, offset);
  out.resize(*result > 0 ? static_cast<size_t>(*result) : 0);
  return out;
}

// What a read at `offset` of `length` bytes must give of `expected`.
std::string expected_range(const std::string& expected, uint64_t offset, size_t length) {
  return offset >= expected.size() ? "" : expected.substr(offset, length);
}

// Reads `count` random ranges, a few blocks long at most, and compares each.
void check_random_reads(mivex::random_reader& reader, const std::string& expected, int count,
                        uint32_t seed) {
  std::mt19937_64 random(seed);
  uint64_t span = 3 * uint64_t{reader.blocksize()};
  for (int i = 0; i < count; ++i) {
    uint64_t offset = random() % (expected.size() + reader.blocksize());
    size_t length = static_cast<size_t>(random() % span + 1);
    int64_t result = 0;
    std::string got = read_range(reader, offset, length, &result);
    std::string want = expected_range(expected, offset, length);
    ASSERT_EQ(result, static_cast<int64_t>(want.size())) << "at " << offset << ", " << length;
    ASSERT_TRUE(same_bytes(got, want)) << "at " << offset << ", " << length;
  }
}

struct read_case {
  std::string name;
  uint32_t blocksize;
  uint64_t cache_bytes;
  unsigned readahead_threads;
};

class random_reads : public testing::TestWithParam<read_case> {};

TEST_P(random_reads, match_the_input) {
  const read_case& c = GetParam();
  temp_dir dir;
  std::string input = mixed_input(c.blocksize, "zrcczcrz", 37, c.blocksize / 3);
  memory_image image(make_image(dir, input, c.blocksize));
  mivex::random_reader_options options;
  options.cache_bytes = c.cache_bytes;
  options.readahead_threads = c.readahead_threads;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  std::string expected = padded(input, c.blocksize);
  EXPECT_EQ(reader->blocksize(), c.blocksize);
  EXPECT_EQ(reader->block_count(), 37u);
  EXPECT_EQ(reader->size(), expected.size());
  check_random_reads(*reader, expected, 300, 7);
  // The whole image in one read, then in reads of one block and a bit.
  int64_t result = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, expected.size(), &result), expected));
  std::string sequential;
  for (uint64_t at = 0; at < expected.size(); at += c.blocksize + 100) {
    sequential += read_range(*reader, at, c.blocksize + 100, &result);
    ASSERT_GT(result, 0);
  }
  EXPECT_TRUE(same_bytes(sequential, expected));
  EXPECT_LE(reader->stats().cache_bytes_held, c.cache_bytes);
}

INSTANTIATE_TEST_SUITE_P(
    shapes, random_reads,
    testing::Values(read_case{"default_cache", 4096, mivex::DEFAULT_CACHE_BYTES, 4},
                    read_case{"no_readahead", 4096, mivex::DEFAULT_CACHE_BYTES, 0},
                    read_case{"three_block_cache", 4096, 3 * 4096, 4},
                    read_case{"one_block_cache", 4096, 4096, 2},
                    read_case{"uncached", 4096, 4095, 4},
                    read_case{"small_blocks", 512, 20 * 512, 3},
                    read_case{"default_blocks", 65536, 8 * 65536, 4}),
    [](const testing::TestParamInfo<read_case>& info) { return info.param.name; });

}  // namespace
