// Tests of random access to an image: images made by the built mkmivex (or, for damage
// and hostile layouts, built here from zlib's own streams), read at random offsets from
// one thread and many, and compared byte for byte with the input. Problems are compared
// with what the built unmivex prints for the same file.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/format/format.h"
#include "lib/serve/block_cache.h"
#include "lib/serve/damage_reports.h"
#include "lib/serve/random_reader.h"
#include "support/crafted_streams.h"
#include "support/damage_log.h"
#include "support/foreign_files.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const std::string MKMIVEX = MKMIVEX_PATH;
const std::string UNMIVEX = UNMIVEX_PATH;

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
      note_length(length);
      int delay = delay_ms.load();
      if (delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      int error = fail_with.load();
      if (error != 0) {
        return -error;
      }
      uint64_t end = visible.load();
      if (offset >= end) {
        return 0;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
      uint64_t lie = lie_at.load();
      bool flip = false;
      if (lie >= offset && lie - offset < n) {
        flip = take_one(lies);
        if (!flip && take_one(fails_after_lies)) {
          return -EIO;
        }
      }
      std::memcpy(buffer, bytes.data() + offset, n);
      if (flip) {
        buffer[lie - offset] ^= 0x55;
      }
      bytes_read.fetch_add(n);
      return static_cast<int64_t>(n);
    };
  }

  // Whether one of `count` was left, taking it.
  static bool take_one(std::atomic<int>& count) {
    int left = count.load();
    while (left > 0 && !count.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  void note_length(uint64_t length) {
    uint64_t seen = longest_read.load();
    while (length > seen && !longest_read.compare_exchange_weak(seen, length)) {
    }
  }

  std::string bytes;
  std::atomic<uint64_t> visible{0};
  std::atomic<int> fail_with{0};
  std::atomic<int> delay_ms{0};  // each read waits this long first, as from afar
  std::atomic<uint64_t> reads{0};
  std::atomic<uint64_t> bytes_read{0};
  std::atomic<uint64_t> longest_read{0};
  // The byte at lie_at comes with a byte flipped in the next `lies` reads that hold it, and
  // then the next `fails_after_lies` reads that would hold it fail, as from a server that
  // misbehaves for a while.
  std::atomic<uint64_t> lie_at{UINT64_MAX};
  std::atomic<int> lies{0};
  std::atomic<int> fails_after_lies{0};
};

std::unique_ptr<mivex::random_reader> open_image(memory_image& image,
                                                 const mivex::random_reader_options& options,
                                                 std::string* problem) {
  return mivex::random_reader::open(image.reader(), image.bytes.size(), options, problem);
}

// A reader that tells `damage` of the damaged blocks it finds.
std::unique_ptr<mivex::random_reader> open_reporting(memory_image& image, uint64_t cache_bytes,
                                                     damage_log& damage, std::string* problem) {
  mivex::random_reader_options options;
  options.cache_bytes = cache_bytes;
  options.on_damage = damage.function();
  return open_image(image, options, problem);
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
  std::vector<std::string> mkmivex_options;
};

class random_reads : public testing::TestWithParam<read_case> {};

TEST_P(random_reads, match_the_input) {
  const read_case& c = GetParam();
  temp_dir dir;
  std::string input = mixed_input(c.blocksize, "zrcczcrz", 37, c.blocksize / 3);
  memory_image image(make_image(dir, input, c.blocksize, c.mkmivex_options));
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
                    read_case{"one_block_cache", 4096, 4096, 2}, read_case{"uncached", 4096, 0, 4},
                    read_case{"small_blocks", 512, 20 * 512, 3},
                    read_case{"default_blocks", 65536, 8 * 65536, 4},
                    read_case{"stored_blocks", 4096, 5 * 4096, 2, {"-c", "0"}},
                    read_case{"fastest_level", 4096, 5 * 4096, 2, {"-c", "1"}}),
    [](const testing::TestParamInfo<read_case>& info) { return info.param.name; });

// ---------------------------------------------------------------------------------
// Reads at and past the end.

TEST(random_reader, reads_at_and_past_the_end_return_fewer_bytes) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rcz", 5, 1000);
  memory_image image(make_image(dir, input, blocksize));
  std::string problem;
  auto reader = open_image(image, {}, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  std::string expected = padded(input, blocksize);
  uint64_t size = expected.size();
  struct end_case {
    uint64_t offset;
    size_t length;
  };
  for (end_case c : {end_case{size, 10}, end_case{size + 1, 10}, end_case{size + 5 * blocksize, 1},
                     end_case{UINT64_MAX - 3, 100}, end_case{size - 1, 1}, end_case{size - 1, 2},
                     end_case{size - 10, 4096}, end_case{size - blocksize - 3, 3 * blocksize},
                     end_case{0, 3 * size}, end_case{7, 0}}) {
    int64_t result = 0;
    std::string got = read_range(*reader, c.offset, c.length, &result);
    std::string want = expected_range(expected, c.offset, c.length);
    EXPECT_EQ(result, static_cast<int64_t>(want.size())) << c.offset << ", " << c.length;
    EXPECT_TRUE(same_bytes(got, want)) << c.offset << ", " << c.length;
  }
}

TEST(random_reader, an_image_without_blocks_reads_as_empty) {
  temp_dir dir;
  memory_image image(make_image(dir, "", 4096));
  std::string problem;
  auto reader = open_image(image, {}, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  EXPECT_EQ(reader->size(), 0u);
  uint8_t byte = 1;
  EXPECT_EQ(reader->read(&byte, 1, 0), 0);
  EXPECT_EQ(reader->is_zero_block(0), 0);
}

// ---------------------------------------------------------------------------------
// Damaged blocks.

std::string zlib_stream(const std::string& data, int level = -1) {
  uLongf length = compressBound(data.size());
  std::string out(length, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &length,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), level);
  out.resize(length);
  return out;
}

// The problem unmivex reports for an image file, without its "unmivex: PATH: " and
// newline; unmivex must fail on it.
std::string unmivex_problem(const std::string& path, const std::string& option) {
  process_result result = run_process({UNMIVEX, option, path});
  EXPECT_EQ(result.status, 1) << result.err;
  std::string prefix = "unmivex: " + path + ": ";
  EXPECT_EQ(result.err.substr(0, prefix.size()), prefix) << result.err;
  std::string line = result.err.substr(0, result.err.find('\n'));
  return line.size() > prefix.size() ? line.substr(prefix.size()) : "";
}

uint32_t load(const std::string& image, size_t offset) {
  return mivex::load_be32(reinterpret_cast<const uint8_t*>(image.data()) + offset);
}

struct damage_case {
  std::string name;
  std::function<std::string(const std::string& block)> stream;  // block 2's bytes
};

const uint32_t DAMAGE_BLOCKSIZE = 4096;
const size_t DAMAGED = 2;

std::vector<damage_case> damage_cases() {
  auto sound = [](const std::string& block) { return zlib_stream(block); };
  return {
      {"flipped_byte",
       [=](const std::string& block) {
         std::string s = sound(block);
         s[s.size() / 2] ^= 0x55;
         return s;
       }},
      {"cut_short",
       [=](const std::string& block) {
         std::string s = sound(block);
         return s.substr(0, s.size() - 3);
       }},
      {"wrong_adler",
       [=](const std::string& block) {
         std::string s = sound(block);
         s.back() ^= 1;
         return s;
       }},
      {"bytes_after_stream", [=](const std::string& block) { return sound(block) + "xy"; }},
      {"inflates_short", [=](const std::string& block) { return sound(block.substr(1)); }},
      {"inflates_long", [=](const std::string& block) { return sound(block + "x"); }},
      {"not_zlib", [](const std::string&) { return noise(60, 3); }},
      {"bad_header",
       [=](const std::string& block) {
         std::string s = sound(block);
         s[0] ^= 0x10;
         return s;
       }},
  };
}

class damaged_block : public testing::TestWithParam<std::tuple<damage_case, uint64_t>> {};

TEST_P(damaged_block, fails_its_reads_is_reported_once_and_spares_the_rest) {
  const damage_case& c = std::get<0>(GetParam());
  uint64_t cache_bytes = std::get<1>(GetParam());
  const uint32_t blocksize = DAMAGE_BLOCKSIZE;
  std::string input = mixed_input(blocksize, "cr", 6);
  std::vector<std::string> blocks;
  for (size_t k = 0; k < 6; ++k) {
    std::string block = input.substr(k * blocksize, blocksize);
    blocks.push_back(k == DAMAGED ? c.stream(block) : zlib_stream(block));
  }
  temp_dir dir;
  std::string path = dir.file("damaged.mivex");
  write_file(path, reference_image(blocks, blocksize, 6));
  std::string expected_problem = unmivex_problem(path, "-t");
  ASSERT_NE(expected_problem.find("block 2 at offset"), std::string::npos) << expected_problem;

  memory_image image(read_file(path));
  damage_log damage;
  std::string problem;
  auto reader = open_reporting(image, cache_bytes, damage, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  uint64_t start = DAMAGED * blocksize;
  struct range {
    uint64_t offset;
    size_t length;
  };
  // Reads that touch the damaged block, from several threads at once and again.
  std::vector<range> touching = {{start, blocksize},         {start + blocksize - 1, 1},
                                 {start - 10, 11},           {start + 100, 3 * blocksize},
                                 {0, 6 * size_t{blocksize}}, {start + 5, 1}};
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round) {
        for (const range& r : touching) {
          int64_t result = 0;
          read_range(*reader, r.offset, r.length, &result);
          if (result != -EIO) {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  // Found damaged, the block stays so: later reads of it fail without its bytes being read
  // or inflated again. A reader without read-ahead shows it in its counts.
  damage_log alone;
  mivex::random_reader_options options;
  options.cache_bytes = cache_bytes;
  options.on_damage = alone.function();
  options.readahead_threads = 0;
  // An image of its own, whose reads the first reader's read-ahead cannot add to.
  memory_image quiet_image(image.bytes);
  auto quiet = open_image(quiet_image, options, &problem);
  ASSERT_NE(quiet, nullptr) << problem;
  uint64_t inflated = quiet->stats().inflations;
  uint64_t reads = 0;
  for (const range& r :
       {range{start, blocksize}, range{start + blocksize - 1, 1}, range{start + 5, 1}}) {
    int64_t result = 0;
    read_range(*quiet, r.offset, r.length, &result);
    EXPECT_EQ(result, -EIO);
    reads = reads == 0 ? quiet_image.reads.load() : reads;
  }
  // Fetched twice, once to find it damaged and once more to be sure, and then never again.
  EXPECT_EQ(quiet->stats().inflations, inflated + 2);
  EXPECT_EQ(quiet_image.reads.load(), reads);
  EXPECT_EQ(alone.taken(), std::vector<std::string>{expected_problem});
  // The other blocks read as they should, right up to the damaged one.
  for (range r : {range{0, 2 * size_t{blocksize}}, range{start + blocksize, 3 * blocksize},
                  range{start - 1, 1}, range{start + blocksize, 1}}) {
    int64_t result = 0;
    std::string got = read_range(*reader, r.offset, r.length, &result);
    EXPECT_EQ(result, static_cast<int64_t>(r.length));
    EXPECT_TRUE(same_bytes(got, input.substr(r.offset, r.length)));
  }
  EXPECT_EQ(damage.taken(), std::vector<std::string>{expected_problem});
  EXPECT_EQ(reader->stats().damaged_blocks, 1u);
}

INSTANTIATE_TEST_SUITE_P(cases, damaged_block,
                         testing::Combine(testing::ValuesIn(damage_cases()),
                                          testing::Values(mivex::DEFAULT_CACHE_BYTES, uint64_t{0})),
                         [](const testing::TestParamInfo<std::tuple<damage_case, uint64_t>>& info) {
                           return std::get<0>(info.param).name +
                                  (std::get<1>(info.param) == 0 ? "_uncached" : "_cached");
                         });

// A crafted stream made a whole block: a stored block of filler first, so that what it
// inflates to fills a multiple of 512 bytes.
struct crafted_block {
  std::string stream;
  std::string inflated;
};

crafted_block padded_block(const crafted_stream& crafted) {
  size_t filler = 512 - crafted.inflated.size() % 512;
  std::string text = varied_data(filler, 9);
  std::string stored = std::string(1, '\0') + static_cast<char>(filler & 0xff) +
                       static_cast<char>(filler >> 8) + static_cast<char>(~filler & 0xff) +
                       static_cast<char>((~filler >> 8) & 0xff) + text;
  // The crafted deflate data, without the zlib header and Adler-32 around it.
  std::string deflate = crafted.stream.substr(2, crafted.stream.size() - 6);
  std::string inflated = text + crafted.inflated;
  return {testing_support::zlib_stream(stored + deflate, inflated), inflated};
}

bool libdeflate_inflates(const std::string& stream, const std::string& inflated) {
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  std::string out(inflated.size(), '\0');
  size_t made = 0;
  libdeflate_result result = libdeflate_zlib_decompress(decompressor, stream.data(), stream.size(),
                                                        out.data(), out.size(), &made);
  libdeflate_free_decompressor(decompressor);
  return result == LIBDEFLATE_SUCCESS && made == inflated.size() && out == inflated;
}

// Streams that libdeflate inflates but zlib refuses are damage to the reader, cached or
// not, in the words of unmivex -t.
TEST(random_reader, a_block_only_libdeflate_accepts_is_damaged) {
  temp_dir dir;
  for (const crafted_stream& crafted : crafted_streams()) {
    if (!crafted.libdeflate_sound || crafted.zlib_words.empty()) {
      continue;
    }
    SCOPED_TRACE(crafted.name);
    crafted_block bad = padded_block(crafted);
    ASSERT_TRUE(libdeflate_inflates(bad.stream, bad.inflated));
    uint32_t blocksize = static_cast<uint32_t>(bad.inflated.size());
    std::string first = varied_data(blocksize, 1);
    std::string last = varied_data(blocksize, 2);
    std::string path = dir.file("crafted.mivex");
    write_file(path,
               reference_image({zlib_stream(first), bad.stream, zlib_stream(last)}, blocksize, 3));
    std::string expected = unmivex_problem(path, "-t");
    ASSERT_NE(expected.find(crafted.zlib_words), std::string::npos) << expected;
    memory_image image(read_file(path));
    for (uint64_t cache_bytes : {mivex::DEFAULT_CACHE_BYTES, uint64_t{0}}) {
      damage_log damage;
      std::string problem;
      auto reader = open_reporting(image, cache_bytes, damage, &problem);
      ASSERT_NE(reader, nullptr) << problem;
      int64_t result = 0;
      for (int round = 0; round < 2; ++round) {
        read_range(*reader, blocksize, 1, &result);
        EXPECT_EQ(result, -EIO) << cache_bytes;
      }
      EXPECT_TRUE(same_bytes(read_range(*reader, 0, blocksize, &result), first));
      EXPECT_TRUE(
          same_bytes(read_range(*reader, 2 * uint64_t{blocksize}, blocksize, &result), last));
      EXPECT_EQ(damage.taken(), std::vector<std::string>{expected}) << cache_bytes;
    }
  }
}

// A crafted stream made a whole block of 64 KiB whose stream is as short as those mkmivex
// writes (a longer one is zlib's in pieces, with no record): a fixed-Huffman block of 65533
// "A"s first, then an empty stored block that brings the crafted data to a whole byte.
crafted_block long_block(const std::string& crafted, const std::string& inflated) {
  const uint32_t blocksize = 65536;
  size_t filler = blocksize - inflated.size();
  bit_writer w;
  w.put(0, 1);
  w.put(1, 2);
  w.put_codeword(0x30 + 'A', 8);
  for (size_t made = 1; made < filler; made += 258) {
    w.put_codeword(0xc0 + (285 - 280), 8);  // length 258
    w.put_codeword(0, 5);                   // distance 1
  }
  w.put_codeword(0, 7);  // end-of-block
  w.put(0, 3);           // an empty stored block
  w.align();
  w.put(0, 16);
  w.put(0xffff, 16);
  std::string deflate = crafted.substr(2, crafted.size() - 6);
  std::string all = std::string(filler, 'A') + inflated;
  return {testing_support::zlib_stream(w.bytes() + deflate, all), all};
}

// A block read and evicted, then its image rewritten in place with a stream of the same
// length and CRC-32 that libdeflate inflates and zlib refuses: read again, the block is
// damaged in unmivex's words, never served.
TEST(random_reader, a_block_rewritten_with_a_stream_of_its_crc_is_judged_afresh) {
  same_crc_streams pair = same_crc_pair();
  ASSERT_FALSE(pair.refused.empty());
  crafted_block sound = long_block(pair.sound, pair.inflated);
  crafted_block refused = long_block(pair.refused, pair.inflated);
  ASSERT_EQ(sound.stream.size(), refused.stream.size());
  ASSERT_EQ(crc32(0, reinterpret_cast<const Bytef*>(sound.stream.data()),
                  static_cast<uInt>(sound.stream.size())),
            crc32(0, reinterpret_cast<const Bytef*>(refused.stream.data()),
                  static_cast<uInt>(refused.stream.size())));
  ASSERT_TRUE(libdeflate_inflates(refused.stream, refused.inflated));
  uint32_t blocksize = static_cast<uint32_t>(sound.inflated.size());
  std::vector<std::string> others;
  std::vector<std::string> blocks;
  for (uint32_t k = 0; k < 5; ++k) {
    others.push_back(varied_data(blocksize, k + 1));
    blocks.push_back(k == 1 ? sound.stream : zlib_stream(others.back()));
  }
  temp_dir dir;
  std::string before = reference_image(blocks, blocksize, 5);
  blocks[1] = refused.stream;
  std::string after = reference_image(blocks, blocksize, 5);
  ASSERT_EQ(before.size(), after.size());
  write_file(dir.file("after.mivex"), after);
  std::string expected = unmivex_problem(dir.file("after.mivex"), "-t");
  ASSERT_NE(expected.find(pair.refused_words), std::string::npos) << expected;

  memory_image image(before);
  damage_log damage;
  mivex::random_reader_options options;
  options.cache_bytes = 2 * uint64_t{blocksize};
  options.readahead_threads = 0;
  options.on_damage = damage.function();
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, blocksize, blocksize, &result), sound.inflated));
  for (uint64_t k : {2, 3, 4}) {
    EXPECT_TRUE(same_bytes(read_range(*reader, k * blocksize, blocksize, &result), others[k]));
  }
  image.bytes = after;
  read_range(*reader, blocksize, blocksize, &result);
  EXPECT_EQ(result, -EIO);
  EXPECT_EQ(damage.taken(), std::vector<std::string>{expected});
}

// ---------------------------------------------------------------------------------
// Images that cannot be used.

struct layout_case {
  std::string name;
  std::function<std::string(std::string image)> spoil;
};

std::string with_be32(std::string image, size_t offset, uint32_t value) {
  image.replace(offset, 4, be32(value));
  return image;
}

std::vector<layout_case> layout_cases() {
  return {
      {"header_all_zeros",
       [](std::string image) { return std::string(136, '\0') + image.substr(136); }},
      {"too_short", [](std::string image) { return image.substr(0, 139); }},
      {"empty_file", [](std::string) { return std::string(); }},
      {"block_size_zero", [](std::string image) { return with_be32(image, 128, 0); }},
      {"block_size_not_a_multiple", [](std::string image) { return with_be32(image, 128, 1000); }},
      {"index_too_small", [](std::string image) { return with_be32(image, 136, 140); }},
      {"huge_block_count", [](std::string image) { return with_be32(image, 132, 0xFFFFFFFF); }},
      {"block_count_past_the_file",
       [](std::string image) {
         // Entry 0 leaves room for a billion entries, but the file holds a few.
         return with_be32(with_be32(image, 132, (1u << 30) - 100), 136, 0xFFFFFF00);
       }},
      {"entries_not_increasing",
       [](std::string image) { return with_be32(image, 136 + 4 * 3, load(image, 136 + 8)); }},
      {"entry_going_back",
       [](std::string image) { return with_be32(image, 136 + 4 * 5, load(image, 136) - 1); }},
      {"cut_inside_the_index", [](std::string image) { return image.substr(0, 136 + 4 * 3 + 2); }},
      {"cut_inside_the_slack",
       [](std::string image) { return image.substr(0, load(image, 136) - 5); }},
      {"cut_at_the_first_block",
       [](std::string image) { return image.substr(0, load(image, 136)); }},
      {"cut_inside_a_block",
       [](std::string image) { return image.substr(0, load(image, 136 + 4 * 4) + 7); }},
      {"cut_at_a_block_end",
       [](std::string image) { return image.substr(0, load(image, 136 + 4 * 4)); }},
      {"last_byte_gone", [](std::string image) { return image.substr(0, image.size() - 1); }},
  };
}

class unusable_image : public testing::TestWithParam<layout_case> {};

TEST_P(unusable_image, is_refused_with_unmivex_words) {
  temp_dir dir;
  std::string input = mixed_input(4096, "crz", 7);
  // A larger index than the blocks need leaves slack between the entries and block 0.
  std::string sound = make_image(dir, input, 4096, {"-I", std::to_string(20 * 4096)});
  std::string path = dir.file("bad.mivex");
  write_file(path, GetParam().spoil(sound));
  std::string expected = unmivex_problem(path, "-l");
  ASSERT_FALSE(expected.empty());
  memory_image image(read_file(path));
  std::string problem;
  auto reader = open_image(image, {}, &problem);
  EXPECT_EQ(reader, nullptr);
  EXPECT_EQ(problem, expected);
}

INSTANTIATE_TEST_SUITE_P(cases, unusable_image, testing::ValuesIn(layout_cases()),
                         [](const testing::TestParamInfo<layout_case>& info) {
                           return info.param.name;
                         });

// An index read in more than one chunk (of 64 KiB, from offset 140 on), spoiled on
// either side of the first chunk's end, is refused as unmivex -l refuses it.
TEST(random_reader, an_index_of_several_chunks_is_refused_with_unmivex_words) {
  temp_dir dir;
  std::string sound = make_image(dir, std::string(20000 * 512, '\0'), 512);
  const size_t chunk_end = 140 + 65536;
  ASSERT_GT(load(sound, 136), chunk_end);
  std::vector<layout_case> cases = {
      {"cut_inside_the_last_entry_of_a_chunk",
       [&](std::string image) { return image.substr(0, chunk_end - 2); }},
      {"cut_at_a_chunk_end", [&](std::string image) { return image.substr(0, chunk_end); }},
      {"cut_inside_the_next_chunk",
       [&](std::string image) { return image.substr(0, chunk_end + 6); }},
      {"last_entry_of_a_chunk_going_back",
       [&](std::string image) { return with_be32(image, chunk_end - 4, 0); }},
      {"first_entry_of_a_chunk_going_back",
       [&](std::string image) { return with_be32(image, chunk_end, 0); }},
  };
  for (const layout_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    write_file(path, c.spoil(sound));
    std::string expected = unmivex_problem(path, "-l");
    ASSERT_FALSE(expected.empty());
    memory_image image(read_file(path));
    std::string problem;
    EXPECT_EQ(open_image(image, {}, &problem), nullptr);
    EXPECT_EQ(problem, expected);
  }
}

// Files that are no compressed image are named as unmivex names them, and so is a
// file that only looks a little like one of them.
TEST(random_reader, a_foreign_file_is_refused_with_unmivex_words) {
  temp_dir dir;
  std::vector<foreign_file> files = foreign_files();
  std::string not_iso = iso9660_start("");
  not_iso[32770] = 'X';
  files.push_back({"zeros_and_no_volume_descriptor", not_iso, ""});
  for (const foreign_file& c : files) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(c.name);
    write_file(path, c.bytes);
    std::string expected = unmivex_problem(path, "-l");
    ASSERT_FALSE(expected.empty());
    memory_image image(c.bytes);
    std::string problem;
    EXPECT_EQ(open_image(image, {}, &problem), nullptr);
    EXPECT_EQ(problem, expected);
  }
}

TEST(random_reader, trailing_data_after_the_end_offset_is_ignored) {
  temp_dir dir;
  std::string input = mixed_input(4096, "rcz", 4);
  memory_image image(make_image(dir, input, 4096) + "trailing");
  std::string problem;
  auto reader = open_image(image, {}, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
}

// ---------------------------------------------------------------------------------
// Reads of the image that fail.

TEST(random_reader, a_failing_read_at_open_is_the_problem) {
  temp_dir dir;
  memory_image image(make_image(dir, mixed_input(4096, "rc", 3), 4096));
  image.fail_with = EIO;
  std::string problem;
  EXPECT_EQ(open_image(image, {}, &problem), nullptr);
  EXPECT_EQ(problem, std::string("cannot read at offset 0: ") + std::strerror(EIO));
}

// With read-ahead too, whose jobs read several blocks at once and may fail meanwhile.
class failing_reads : public testing::TestWithParam<unsigned> {};

TEST_P(failing_reads, give_eio_and_are_not_remembered) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rcrz", 12);
  memory_image image(make_image(dir, input, blocksize));
  damage_log damage;
  mivex::random_reader_options options;
  options.on_damage = damage.function();
  options.readahead_threads = GetParam();
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  // Blocks 0 and 1 are cached before the file goes bad.
  ASSERT_TRUE(
      same_bytes(read_range(*reader, 0, 2 * blocksize, &result), input.substr(0, 2 * blocksize)));
  image.fail_with = EIO;
  for (uint64_t k = 2; k < 12; k += 3) {
    read_range(*reader, k * blocksize + 5, 100, &result);
    EXPECT_EQ(result, -EIO) << "block " << k;
  }
  EXPECT_TRUE(same_bytes(read_range(*reader, 10, blocksize, &result), input.substr(10, blocksize)));
  image.fail_with = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
  for (uint64_t at = 0; at < input.size(); at += blocksize) {
    ASSERT_TRUE(
        same_bytes(read_range(*reader, at, blocksize, &result), input.substr(at, blocksize)));
  }
  EXPECT_TRUE(damage.taken().empty());
  EXPECT_EQ(reader->stats().damaged_blocks, 0u);
}

INSTANTIATE_TEST_SUITE_P(readahead, failing_reads, testing::Values(0u, 3u),
                         [](const testing::TestParamInfo<unsigned>& info) {
                           return info.param == 0 ? "alone" : "with_readahead";
                         });

// A source that gives a block's stream with a byte flipped, as a server may for a while:
// the block is fetched once more, alone, before it is taken for damaged. Flipped once, it
// serves; flipped on both fetches, it is damaged as the source holds it, reported and
// remembered; flipped and then unreadable, it fails this read unmarked and serves later.
struct lying_case {
  std::string name;
  int lies;
  int fails_after_lies;
  bool damaged;
};

class lying_source : public testing::TestWithParam<std::tuple<lying_case, uint64_t, unsigned>> {};

TEST_P(lying_source, is_believed_only_when_a_fresh_fetch_agrees) {
  const lying_case& c = std::get<0>(GetParam());
  const uint32_t blocksize = 4096;
  const uint64_t liar = 3;
  temp_dir dir;
  std::string input = mixed_input(blocksize, "c", 8);
  std::string bytes = make_image(dir, input, blocksize);
  uint32_t start = load(bytes, mivex::HEADER_SIZE + 4 * liar);
  uint32_t end = load(bytes, mivex::HEADER_SIZE + 4 * (liar + 1));
  uint64_t lie_at = start + (end - start) / 2;
  // What the block's damage is as unmivex words it, with the byte flipped in the file.
  std::string flipped = bytes;
  flipped[lie_at] ^= 0x55;
  write_file(dir.file("flipped.mivex"), flipped);
  std::string flipped_problem = unmivex_problem(dir.file("flipped.mivex"), "-t");

  memory_image image(bytes);
  damage_log damage;
  mivex::random_reader_options options;
  options.cache_bytes = std::get<1>(GetParam());
  options.readahead_threads = std::get<2>(GetParam());
  options.on_damage = damage.function();
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  image.lie_at = lie_at;
  image.lies = c.lies;
  image.fails_after_lies = c.fails_after_lies;
  int64_t result = 0;
  std::string got = read_range(*reader, 0, input.size(), &result);
  if (!c.damaged && c.fails_after_lies == 0) {
    EXPECT_EQ(result, static_cast<int64_t>(input.size()));
    EXPECT_TRUE(same_bytes(got, input));
  } else if (!c.damaged && options.readahead_threads > 0) {
    // A read-ahead job's second fetch failed: the reader may then have fetched it itself.
    EXPECT_TRUE(result == -EIO ||
                (result == static_cast<int64_t>(input.size()) && same_bytes(got, input)))
        << result;
  } else {
    EXPECT_EQ(result, -EIO);
  }
  EXPECT_EQ(image.lies.load(), 0) << "the block was not fetched";
  EXPECT_EQ(image.fails_after_lies.load(), 0) << "the block was not fetched again";
  // The source tells the truth from now on.
  got = read_range(*reader, liar * blocksize, blocksize, &result);
  if (c.damaged) {
    EXPECT_EQ(result, -EIO);
    EXPECT_EQ(damage.taken(), std::vector<std::string>{flipped_problem});
    EXPECT_EQ(reader->stats().damaged_blocks, 1u);
  } else {
    EXPECT_EQ(result, int64_t{blocksize});
    EXPECT_TRUE(same_bytes(got, input.substr(liar * blocksize, blocksize)));
    EXPECT_EQ(damage.taken(), std::vector<std::string>{});
    EXPECT_EQ(reader->stats().damaged_blocks, 0u);
  }
  for (uint64_t k : {liar - 1, liar + 1}) {
    got = read_range(*reader, k * blocksize, blocksize, &result);
    EXPECT_TRUE(same_bytes(got, input.substr(k * blocksize, blocksize))) << "block " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    cases, lying_source,
    testing::Combine(testing::Values(lying_case{"lies_once", 1, 0, false},
                                     lying_case{"lies_twice", 2, 0, true},
                                     lying_case{"lies_then_fails", 1, 1, false}),
                     testing::Values(mivex::DEFAULT_CACHE_BYTES, uint64_t{0}),
                     testing::Values(0u, 3u)),
    [](const testing::TestParamInfo<std::tuple<lying_case, uint64_t, unsigned>>& info) {
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == 0 ? "_uncached" : "_cached") +
             (std::get<2>(info.param) == 0 ? "_alone" : "_with_readahead");
    });

// Every problem line of unmivex -t -v on an image, without its "unmivex: PATH: ".
std::vector<std::string> unmivex_damage_lines(const std::string& path) {
  process_result result = run_process({UNMIVEX, "-t", "-v", path});
  EXPECT_EQ(result.status, 1) << result.err;
  std::string prefix = "unmivex: " + path + ": block ";
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < result.err.size()) {
    size_t end = result.err.find('\n', at);
    std::string line = result.err.substr(at, end - at);
    if (line.compare(0, prefix.size(), prefix) == 0) {
      lines.push_back(line.substr(prefix.size() - 6));
    }
    at = end == std::string::npos ? result.err.size() : end + 1;
  }
  return lines;
}

// Ten damaged blocks in a row, as an image rewritten under its reader gives: the first
// three are told one by one, as unmivex words them, and the rest in one line at the end of
// the burst, here when the reader closes.
TEST(random_reader, a_burst_of_damaged_blocks_is_told_in_a_few_lines_and_a_count) {
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "c", 12);
  std::vector<std::string> blocks;
  for (size_t k = 0; k < 12; ++k) {
    std::string stream = zlib_stream(input.substr(k * blocksize, blocksize));
    if (k >= 1 && k <= 10) {
      stream[stream.size() / 2] ^= 0x55;
    }
    blocks.push_back(stream);
  }
  temp_dir dir;
  std::string path = dir.file("damaged.mivex");
  write_file(path, reference_image(blocks, blocksize, 12));
  std::vector<std::string> unmivex_lines = unmivex_damage_lines(path);
  ASSERT_EQ(unmivex_lines.size(), 10u);
  for (unsigned readahead : {0u, 3u}) {
    SCOPED_TRACE(readahead);
    memory_image image(read_file(path));
    damage_log damage;
    mivex::random_reader_options options;
    options.readahead_threads = readahead;
    options.on_damage = damage.function();
    std::string problem;
    auto reader = open_image(image, options, &problem);
    ASSERT_NE(reader, nullptr) << problem;
    for (uint64_t k = 0; k < 12; ++k) {
      int64_t result = 0;
      std::string got = read_range(*reader, k * blocksize, blocksize, &result);
      if (k >= 1 && k <= 10) {
        EXPECT_EQ(result, -EIO) << "block " << k;
      } else {
        EXPECT_TRUE(same_bytes(got, input.substr(k * blocksize, blocksize))) << "block " << k;
      }
    }
    std::vector<std::string> told = damage.taken();
    ASSERT_EQ(told.size(), 3u);
    for (const std::string& line : told) {
      EXPECT_NE(std::find(unmivex_lines.begin(), unmivex_lines.end(), line), unmivex_lines.end())
          << line;
    }
    EXPECT_EQ(reader->stats().damaged_blocks, 10u);
    reader.reset();
    told = damage.taken();
    ASSERT_EQ(told.size(), 4u);
    EXPECT_EQ(told[3], mivex::more_damaged_blocks(7));
    if (readahead == 0) {
      EXPECT_EQ(std::vector<std::string>(told.begin(), told.begin() + 3),
                std::vector<std::string>(unmivex_lines.begin(), unmivex_lines.begin() + 3));
    }
  }
  EXPECT_EQ(mivex::more_damaged_blocks(7),
            "7 more damaged blocks, not named one by one (an image changed or overwritten while "
            "in use damages every block read from it after that)");
  EXPECT_EQ(mivex::more_damaged_blocks(1).substr(0, 20), "1 more damaged block");
}

// A burst is over once no damaged block has been found for a while: its count is told with
// the next read, and the next damaged blocks start a burst of their own, told one by one.
TEST(random_reader, the_count_of_a_burst_is_told_once_it_is_quiet_and_a_new_burst_starts) {
  const uint32_t blocksize = 4096;
  const size_t count = 14;
  std::string input = mixed_input(blocksize, "c", count);
  std::vector<std::string> blocks;
  for (size_t k = 0; k < count; ++k) {
    std::string stream = zlib_stream(input.substr(k * blocksize, blocksize));
    if (k >= 1) {
      stream[stream.size() / 2] ^= 0x55;
    }
    blocks.push_back(stream);
  }
  temp_dir dir;
  std::string path = dir.file("damaged.mivex");
  write_file(path, reference_image(blocks, blocksize, count));
  std::vector<std::string> lines = unmivex_damage_lines(path);
  ASSERT_EQ(lines.size(), count - 1);
  memory_image image(read_file(path));
  damage_log damage;
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  options.on_damage = damage.function();
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  for (uint64_t k = 1; k <= 10; ++k) {
    read_range(*reader, k * blocksize, blocksize, &result);
    EXPECT_EQ(result, -EIO) << "block " << k;
  }
  std::this_thread::sleep_for(std::chrono::seconds(mivex::damage_reports::QUIET_SECONDS + 1));
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, blocksize, &result), input.substr(0, blocksize)));
  for (uint64_t k = 11; k < count; ++k) {
    read_range(*reader, k * blocksize, blocksize, &result);
    EXPECT_EQ(result, -EIO) << "block " << k;
  }
  reader.reset();
  std::vector<std::string> expected(lines.begin(), lines.begin() + 3);
  expected.push_back(mivex::more_damaged_blocks(7));
  expected.insert(expected.end(), lines.begin() + 10, lines.end());
  EXPECT_EQ(damage.taken(), expected);
}

TEST(random_reader, an_image_cut_while_in_use_gives_eio_where_its_bytes_are_gone) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rc", 10);
  memory_image image(make_image(dir, input, blocksize));
  damage_log damage;
  mivex::random_reader_options options;
  options.on_damage = damage.function();
  options.cache_bytes = 0;  // every read goes to the file
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  uint32_t block_6 = load(image.bytes, 136 + 4 * 6);
  image.visible = block_6 + 10;  // inside block 6
  int64_t result = 0;
  EXPECT_TRUE(
      same_bytes(read_range(*reader, 0, 6 * blocksize, &result), input.substr(0, 6 * blocksize)));
  for (uint64_t k = 6; k < 10; ++k) {
    read_range(*reader, k * blocksize, blocksize, &result);
    EXPECT_EQ(result, -EIO) << "block " << k;
  }
  read_range(*reader, 0, input.size(), &result);
  EXPECT_EQ(result, -EIO);
  // Put back, the file reads whole again: a short read is not taken for damage.
  image.visible = image.bytes.size();
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
  EXPECT_TRUE(damage.taken().empty());
}

// ---------------------------------------------------------------------------------
// Many threads, the cache and zero blocks.

TEST(random_reader, many_threads_reading_overlapping_ranges_get_every_byte_right) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rczcrrzc", 64, 77);
  memory_image image(make_image(dir, input, blocksize));
  std::string expected = padded(input, blocksize);
  mivex::random_reader_options options;
  options.cache_bytes = 9 * blocksize;  // far smaller than the image: blocks come and go
  options.readahead_threads = 3;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(t);
      for (int i = 0; i < 300; ++i) {
        // Half the threads crowd into the first blocks, so that they meet on them.
        uint64_t limit = t % 2 == 0 ? 4 * blocksize : expected.size();
        uint64_t offset = random() % limit;
        size_t length = static_cast<size_t>(random() % (2 * blocksize) + 1);
        int64_t result = 0;
        std::string got = read_range(*reader, offset, length, &result);
        if (got != expected_range(expected, offset, length)) {
          wrong.fetch_add(1);
        }
      }
    });
  }
  for (uint32_t t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      // Sequential readers, as a copy or a mount's read-ahead reads.
      std::string whole;
      size_t step = (t + 1) * 3000;
      for (uint64_t at = 0; at < expected.size(); at += step) {
        int64_t result = 0;
        whole += read_range(*reader, at, step, &result);
      }
      if (whole != expected) {
        wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(reader->stats().cache_bytes_held, options.cache_bytes);
}

TEST(random_reader, read_ahead_threads_start_with_the_first_read_that_wants_them) {
  size_t before = thread_count();
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rc", 16);
  memory_image image(reference_image(input, blocksize, 6, 16));
  mivex::random_reader_options options;
  options.readahead_threads = 3;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  // None at open, so that a program may go into the background by forking after it.
  EXPECT_EQ(thread_count(), before);
  int64_t result = 0;
  // A read within one block, which starts no stream of reads, asks nothing of them.
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, 100, &result), input.substr(0, 100)));
  EXPECT_EQ(thread_count(), before);
  // A read of three blocks asks for the last two in the background, which takes a thread;
  // however many blocks are asked for, the pool never runs more than it was given.
  EXPECT_TRUE(
      same_bytes(read_range(*reader, 0, 3 * blocksize, &result), input.substr(0, 3 * blocksize)));
  EXPECT_GT(thread_count(), before);
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
  for (uint64_t at = 0; at < input.size(); at += 2 * blocksize) {
    EXPECT_TRUE(same_bytes(read_range(*reader, at, 2 * blocksize, &result),
                           input.substr(at, 2 * blocksize)));
  }
  EXPECT_LE(thread_count(), before + options.readahead_threads);
}

// The same block read again and again is no sequential stream: nothing is read ahead of
// it, so no read-ahead thread is ever started.
TEST(random_reader, reads_of_one_block_again_and_again_read_nothing_ahead) {
  size_t before = thread_count();
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rc", 64);
  memory_image image(reference_image(input, blocksize, 6, 64));
  mivex::random_reader_options options;
  options.readahead_threads = 3;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  uint64_t reads_at_open = image.reads.load();
  int64_t result = 0;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(same_bytes(read_range(*reader, 5 * blocksize, blocksize, &result),
                           input.substr(5 * blocksize, blocksize)))
        << "read " << i;
    // The same bytes in two pieces, the second going no further than the first read.
    ASSERT_TRUE(same_bytes(read_range(*reader, 5 * blocksize + 100, 200, &result),
                           input.substr(5 * blocksize + 100, 200)))
        << "read " << i;
  }
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(image.reads.load() - reads_at_open, 1u) << "the block is fetched once";
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(stats.cache_misses, 1u);
  EXPECT_EQ(stats.read_hits, 39u);
}

// A source 5 ms away, beyond which inflating jobs alone do not keep up: the streams ahead
// of a sequential reader are fetched apart, in requests of about a megabyte, and each
// block's stream is fetched once.
TEST(random_reader, a_distant_sources_streams_ahead_are_fetched_apart_in_large_requests) {
  const uint32_t blocksize = 4096;
  const size_t blocks = 2048;
  std::string input = mixed_input(blocksize, "rcrr", blocks);
  zlib_image made = make_zlib_image(input, blocksize, 6, blocks + 1);
  memory_image image(made.bytes);
  // Known to be distant from the reads at open on, as an image over a URL is.
  image.delay_ms = 5;
  std::string problem;
  auto reader = open_image(image, mivex::random_reader_options{}, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  uint64_t read_at_open = image.bytes_read.load();
  std::string got;
  int64_t result = 0;
  const size_t per_read = 32 * blocksize;
  for (uint64_t at = 0; at < input.size(); at += per_read) {
    got += read_range(*reader, at, per_read, &result);
    ASSERT_EQ(result, static_cast<int64_t>(per_read)) << "at " << at;
  }
  EXPECT_TRUE(same_bytes(got, input));
  // The inflating jobs fetch 64 blocks at most, about 260 KiB of these: only a request
  // apart, of about a megabyte, is longer.
  EXPECT_GE(image.longest_read.load(), 3u << 18);
  // Each stream once: the reads before a stream is seen fetch their own blocks, and the
  // requests apart start after them.
  uint64_t streams = made.entry(blocks) - made.entry(0);
  EXPECT_LE(image.bytes_read.load() - read_at_open, streams + 2 * per_read);
}

// A source that takes 50 ms a read, as a web server far away does: a sequential reader's
// blocks, zero blocks among them, come many to a read, in far fewer reads than blocks.
TEST(random_reader, a_slow_source_is_read_ahead_many_blocks_to_a_read) {
  const uint32_t blocksize = 4096;
  const size_t blocks = 2048;
  const size_t per_read = 16;
  std::string input = mixed_input(blocksize, "zccrzzcr", blocks);
  zlib_image made = make_zlib_image(input, blocksize, 6, blocks + 1);
  memory_image image(made.bytes);
  std::string problem;
  auto reader = open_image(image, mivex::random_reader_options{}, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  image.delay_ms = 50;
  uint64_t reads_at_open = image.reads.load();
  std::string got;
  int64_t result = 0;
  for (uint64_t at = 0; at < input.size(); at += per_read * blocksize) {
    got += read_range(*reader, at, per_read * blocksize, &result);
    ASSERT_EQ(result, static_cast<int64_t>(per_read * blocksize)) << "at " << at;
  }
  EXPECT_TRUE(same_bytes(got, input));
  // Each 16 blocks of the pattern hold the same kinds, so that a read this long takes at
  // least 16 blocks' streams. Through one block a read, the reads would be 1,536 or more
  // (one for each block not found zero at open).
  uint64_t sixteen_blocks = made.entry(per_read) - made.entry(0);
  EXPECT_GE(image.longest_read.load(), sixteen_blocks);
  EXPECT_LT(image.reads.load() - reads_at_open, blocks / 8);
}

TEST(random_reader, threads_that_miss_the_same_block_inflate_it_once) {
  temp_dir dir;
  const uint32_t blocksize = 65536;
  std::string input = mixed_input(blocksize, "r", 4);
  memory_image image(make_image(dir, input, blocksize));
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  uint64_t before = reader->stats().inflations;
  std::atomic<int> ready{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < 12) {
      }
      uint64_t offset = 2 * uint64_t{blocksize} + 1000 * t;
      int64_t result = 0;
      if (read_range(*reader, offset, 5000, &result) != input.substr(offset, 5000)) {
        wrong.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(stats.inflations - before, 1u);
  EXPECT_EQ(stats.cache_misses, 1u);
}

TEST(random_reader, the_cache_holds_no_more_than_its_size) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  std::string input = mixed_input(blocksize, "rc", 40);
  memory_image image(make_image(dir, input, blocksize));
  mivex::random_reader_options options;
  options.cache_bytes = 5 * blocksize + 100;
  options.readahead_threads = 0;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  // Twice through: a cache of five blocks keeps none of forty read in order, so
  // every block is inflated both times.
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
  }
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(stats.cache_bytes_held, 5u * blocksize);
  EXPECT_EQ(stats.inflations, 80u);
  // Five blocks read again and again are found in it.
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(
        same_bytes(read_range(*reader, 0, 5 * blocksize, &result), input.substr(0, 5 * blocksize)));
  }
  EXPECT_EQ(reader->stats().inflations, 85u);
}

TEST(random_reader, the_default_cache_takes_no_more_than_the_image) {
  temp_dir dir;
  std::string input = mixed_input(4096, "rc", 10);
  memory_image image(make_image(dir, input, 4096));
  std::string problem;
  auto reader = open_image(image, {}, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
  EXPECT_EQ(reader->stats().cache_bytes_held, input.size());
  EXPECT_EQ(reader->stats().inflations, 10u);
}

bool all_zero(const std::string& bytes) {
  return bytes.find_first_not_of('\0') == std::string::npos;
}

class zero_blocks : public testing::TestWithParam<uint64_t> {};

TEST_P(zero_blocks, are_inflated_at_most_once_and_known_as_zero) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  // Only the zero blocks compress to short streams, so that open inflates one of them
  // and no other block.
  std::string input = mixed_input(blocksize, "rzzrzzzrrzzz", 60, 10);
  std::string expected = padded(input, blocksize);
  memory_image image(make_image(dir, input, blocksize));
  mivex::random_reader_options options;
  options.cache_bytes = GetParam();
  options.readahead_threads = 0;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  EXPECT_EQ(reader->stats().inflations, 1u);
  // Known from the start: open found the zero blocks' stream.
  uint64_t zero_count = 0;
  for (uint64_t k = 0; k < 60; ++k) {
    bool zero = all_zero(expected.substr(k * blocksize, blocksize));
    zero_count += zero ? 1 : 0;
    EXPECT_EQ(reader->is_zero_block(k), zero ? 1 : 0) << "block " << k;
  }
  EXPECT_EQ(reader->is_zero_block(60), 0);
  EXPECT_EQ(reader->is_zero_block(UINT64_MAX), 0);
  // A peek gives the known zero blocks as zeros, and nothing of the blocks not read yet,
  // without reading or counting anything.
  uint64_t reads_before = image.reads.load();
  uint64_t answers_before = reader->stats().zero_answers;
  for (uint64_t k = 0; k < 60; ++k) {
    std::string peeked(blocksize, 'x');
    bool zero = all_zero(expected.substr(k * blocksize, blocksize));
    EXPECT_EQ(reader->peek(reinterpret_cast<uint8_t*>(peeked.data()), blocksize, k * blocksize),
              zero && options.cache_bytes > 0)
        << "block " << k;
    EXPECT_EQ(all_zero(peeked), zero) << "block " << k;
  }
  EXPECT_EQ(image.reads.load(), reads_before);
  EXPECT_EQ(reader->stats().zero_answers, answers_before);
  EXPECT_EQ(reader->stats().inflations, 1u);
  int64_t result = 0;
  for (int pass = 0; pass < 2; ++pass) {
    for (uint64_t at = 0; at < expected.size(); at += blocksize / 2) {
      ASSERT_TRUE(same_bytes(read_range(*reader, at, blocksize / 2, &result),
                             expected.substr(at, blocksize / 2)));
    }
  }
  mivex::random_reader_stats stats = reader->stats();
  // Every read of a zero block but the one inflated at open came from the stream alone.
  EXPECT_GE(stats.zero_answers, 4 * (zero_count - 1));
  // The other blocks are inflated once each with a cache that holds them all, and once
  // for each pass (its two halves read one after the other) with one of a single block.
  uint64_t others = 60 - zero_count;
  EXPECT_EQ(stats.inflations, 1 + (options.cache_bytes >= input.size() ? others : 2 * others));
}

INSTANTIATE_TEST_SUITE_P(caches, zero_blocks,
                         testing::Values(mivex::DEFAULT_CACHE_BYTES, uint64_t{1 * 4096}),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 4096 ? "one_block" : "default";
                         });

TEST(random_reader, zero_blocks_compressed_otherwise_are_still_zeros) {
  temp_dir dir;
  const uint32_t blocksize = 4096;
  std::string zeros(blocksize, '\0');
  std::string data = varied_data(blocksize, 5);
  // Zero blocks at two levels, and a block of another byte that compresses as short.
  std::vector<std::string> blocks = {
      zlib_stream(zeros, 1), zlib_stream(data),
      zlib_stream(zeros, 9), zlib_stream(std::string(blocksize, 'a')),
      zlib_stream(zeros, 1), zlib_stream(zeros, 9)};
  memory_image image(reference_image(blocks, blocksize, 6));
  std::string expected = zeros + data + zeros + std::string(blocksize, 'a') + zeros + zeros;
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  int64_t result = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, expected.size(), &result), expected));
  EXPECT_TRUE(same_bytes(read_range(*reader, 0, expected.size(), &result), expected));
  EXPECT_EQ(reader->is_zero_block(3), 0);
  EXPECT_EQ(reader->is_zero_block(1), 0);
  for (uint64_t k : {0, 2, 4, 5}) {
    EXPECT_EQ(reader->is_zero_block(k), 1) << "block " << k;
  }
}

TEST(random_reader, a_block_of_a_zero_streams_length_is_compared_once_its_bytes_came_whole) {
  const uint32_t blocksize = 4096;
  std::string zeros(blocksize, '\0');
  std::string other(blocksize, 'x');
  std::vector<std::string> blocks = {zlib_stream(zeros), zlib_stream(other), zlib_stream(zeros),
                                     zlib_stream(zeros)};
  // Block 1 is a candidate: only its bytes tell it from a zero block.
  ASSERT_EQ(blocks[1].size(), blocks[0].size());
  memory_image image(reference_image(blocks, blocksize, 4));
  std::string expected = zeros + other + zeros + zeros;
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  // Bytes that fail, or come short, leave the block to be compared again.
  image.fail_with = EIO;
  EXPECT_EQ(reader->is_zero_block(2), -EIO);
  image.fail_with = 0;
  image.visible = load(image.bytes, 136 + 4 * 3) + 5;
  EXPECT_EQ(reader->is_zero_block(3), -EIO);
  image.visible = image.bytes.size();
  uint64_t before = image.reads.load();
  for (int pass = 0; pass < 3; ++pass) {
    for (uint64_t k = 0; k < 4; ++k) {
      EXPECT_EQ(reader->is_zero_block(k), k == 1 ? 0 : 1) << "block " << k;
    }
  }
  // Each block's bytes were read once, in the first pass.
  EXPECT_EQ(image.reads.load() - before, 4u);
  int64_t result = 0;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(same_bytes(read_range(*reader, 0, expected.size(), &result), expected));
  }
  // Reads then need only the inflating of block 1, into the cache. Blocks 2 and 3 are
  // answered from their verdict in both passes; block 0, inflated at open, is cached.
  EXPECT_EQ(image.reads.load() - before, 5u);
  EXPECT_EQ(reader->stats().zero_answers, 2 * 2u);
}

// ---------------------------------------------------------------------------------
// Large blocks, and caches too small for them.

// Blocks far larger than the default ones are cached like any other when the cache holds
// them, and read in pieces by zlib for every read without a cache.
class large_blocks : public testing::TestWithParam<uint64_t> {};

TEST_P(large_blocks, are_cached_when_they_fit_and_read_in_pieces_without_a_cache) {
  temp_dir dir;
  const uint32_t blocksize = 32u << 20;
  std::string input = mixed_input(65536, "rcz", 20) + std::string(blocksize + 5000, 'q');
  std::string expected = padded(input, blocksize);
  memory_image image(make_image(dir, input, blocksize, {"-c", "1"}));
  mivex::random_reader_options options;
  options.cache_bytes = GetParam();
  std::string problem;
  auto reader = open_image(image, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  EXPECT_EQ(reader->size(), expected.size());
  std::mt19937_64 random(3);
  // Six reads within block 1, then a few anywhere.
  for (int i = 0; i < 10; ++i) {
    uint64_t offset =
        i < 6 ? blocksize + random() % (blocksize - 200000) : random() % expected.size();
    size_t length = static_cast<size_t>(random() % 200000 + 1);
    int64_t result = 0;
    std::string got = read_range(*reader, offset, length, &result);
    ASSERT_TRUE(same_bytes(got, expected_range(expected, offset, length))) << offset;
    if (i == 5) {
      EXPECT_EQ(reader->stats().inflations, GetParam() == 0 ? 6u : 1u);
    }
  }
  EXPECT_LE(reader->stats().cache_bytes_held, GetParam());
}

INSTANTIATE_TEST_SUITE_P(caches, large_blocks,
                         testing::Values(mivex::DEFAULT_CACHE_BYTES, uint64_t{0}),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                           return info.param == 0 ? "uncached" : "default_cache";
                         });

TEST(random_reader, an_image_whose_blocks_do_not_fit_in_the_cache_is_refused_at_open) {
  temp_dir dir;
  const uint32_t blocksize = 8192;
  std::string input = mixed_input(blocksize, "rcz", 6, 100);
  memory_image image(make_image(dir, input, blocksize));
  struct cache_case {
    uint64_t cache_bytes;
    std::shared_ptr<mivex::block_cache> shared;
    std::string problem;  // "" when served
  };
  const std::vector<cache_case> cases = {
      {blocksize - 512, nullptr, "blocks of 8192 bytes do not fit in the cache of 7680 bytes"},
      {1, nullptr, "blocks of 8192 bytes do not fit in the cache of 1 bytes"},
      {blocksize, nullptr, ""},
      {0, nullptr, ""},
      // A shared cache's budget is the one that counts.
      {mivex::DEFAULT_CACHE_BYTES, std::make_shared<mivex::block_cache>(4096),
       "blocks of 8192 bytes do not fit in the cache of 4096 bytes"},
      {0, std::make_shared<mivex::block_cache>(blocksize), ""},
  };
  for (const cache_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cache_bytes) + (c.shared ? " shared" : ""));
    mivex::random_reader_options options;
    options.cache_bytes = c.cache_bytes;
    options.cache = c.shared;
    std::string problem;
    mivex::open_refusal refusal = mivex::open_refusal::no_memory;
    auto reader =
        mivex::random_reader::open(image.reader(), image.bytes.size(), options, &problem, &refusal);
    EXPECT_EQ(problem, c.problem);
    EXPECT_EQ(refusal,
              c.problem.empty() ? mivex::open_refusal::none : mivex::open_refusal::cache_too_small);
    ASSERT_EQ(reader == nullptr, !c.problem.empty());
    if (reader != nullptr) {
      int64_t result = 0;
      EXPECT_TRUE(same_bytes(read_range(*reader, 0, input.size(), &result), input));
    }
  }
}

// mkmivex makes images of 1 GiB blocks. A cache that holds the block inflates it once and
// then only copies from it; the default cache refuses the image; no cache serves it too,
// inflating in pieces.
class gigabyte_block : public testing::Test {
 protected:
  static constexpr uint32_t BLOCKSIZE = 1u << 30;

  static void SetUpTestSuite() {
    dir_ = new temp_dir;
    input_ = new std::string(mixed_input(65536, "rzcz", 64));
    image_ = new memory_image(make_image(*dir_, *input_, BLOCKSIZE));
  }

  static void TearDownTestSuite() {
    delete image_;
    delete input_;
    delete dir_;
  }

  // The block's bytes at `offset`: the input, then the zeros that pad it.
  static std::string expected(uint64_t offset, size_t length) {
    std::string bytes(length, '\0');
    if (offset < input_->size()) {
      std::string part = input_->substr(offset, length);
      bytes.replace(0, part.size(), part);
    }
    return bytes;
  }

  static std::unique_ptr<mivex::random_reader> open_with(uint64_t cache_bytes, std::string* problem,
                                                         mivex::open_refusal* refusal) {
    mivex::random_reader_options options;
    options.cache_bytes = cache_bytes;
    return mivex::random_reader::open(image_->reader(), image_->bytes.size(), options, problem,
                                      refusal);
  }

  static temp_dir* dir_;
  static std::string* input_;
  static memory_image* image_;
};

temp_dir* gigabyte_block::dir_ = nullptr;
std::string* gigabyte_block::input_ = nullptr;
memory_image* gigabyte_block::image_ = nullptr;

TEST_F(gigabyte_block, is_refused_with_the_default_cache) {
  std::string problem;
  mivex::open_refusal refusal = mivex::open_refusal::none;
  EXPECT_EQ(open_with(mivex::DEFAULT_CACHE_BYTES, &problem, &refusal), nullptr);
  EXPECT_EQ(problem, "blocks of 1073741824 bytes do not fit in the cache of 67108864 bytes");
  EXPECT_EQ(refusal, mivex::open_refusal::cache_too_small);
}

TEST_F(gigabyte_block, is_inflated_once_by_a_cache_that_holds_it) {
  std::string problem;
  mivex::open_refusal refusal = mivex::open_refusal::no_memory;
  auto reader = open_with(BLOCKSIZE, &problem, &refusal);
  ASSERT_NE(reader, nullptr) << problem;
  EXPECT_EQ(refusal, mivex::open_refusal::none);
  EXPECT_EQ(reader->size(), uint64_t{BLOCKSIZE});
  for (uint64_t offset : {uint64_t{0}, uint64_t{(1 << 20) + 7}, uint64_t{input_->size() - 100},
                          uint64_t{500} << 20, uint64_t{BLOCKSIZE} - 512, uint64_t{3} << 20}) {
    int64_t result = 0;
    EXPECT_TRUE(same_bytes(read_range(*reader, offset, 512, &result), expected(offset, 512)))
        << offset;
  }
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(stats.inflations, 1u);
  EXPECT_EQ(stats.cache_misses, 1u);
  EXPECT_EQ(stats.cache_hits, 5u);
}

TEST_F(gigabyte_block, is_served_without_a_cache) {
  std::string problem;
  mivex::open_refusal refusal = mivex::open_refusal::no_memory;
  auto reader = open_with(0, &problem, &refusal);
  ASSERT_NE(reader, nullptr) << problem;
  uint64_t offset = input_->size() - 300;
  int64_t result = 0;
  EXPECT_TRUE(same_bytes(read_range(*reader, offset, 512, &result), expected(offset, 512)));
  EXPECT_EQ(reader->stats().inflations, 1u);
  EXPECT_EQ(reader->stats().cache_bytes_held, 0u);
}

// A sparse file of 5 GiB whose 4 KB of header and index claim a billion blocks: the index
// is refused as unmivex -l refuses it, after reading a little of it, and without memory
// sized by the claim.
TEST(random_reader, a_sparse_file_claiming_a_billion_blocks_is_refused_cheaply) {
  temp_dir dir;
  std::string path = dir.file("sparse.mivex");
  std::string head = write_billion_block_claim(path);
  std::string expected = unmivex_problem(path, "-l");
  ASSERT_FALSE(expected.empty());
  std::atomic<uint64_t> bytes_read{0};
  const uint64_t end = BILLION_BLOCK_CLAIM_SIZE;
  auto read_at = [&](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
    size_t n = offset >= end ? 0 : static_cast<size_t>(std::min<uint64_t>(length, end - offset));
    std::memset(buffer, 0, n);
    if (offset < head.size()) {
      std::memcpy(buffer, head.data() + offset, std::min<uint64_t>(n, head.size() - offset));
    }
    bytes_read += n;
    return static_cast<int64_t>(n);
  };
  std::string problem;
  mivex::open_refusal refusal = mivex::open_refusal::none;
  EXPECT_EQ(mivex::random_reader::open(read_at, end, {}, &problem, &refusal), nullptr);
  EXPECT_EQ(problem, expected);
  EXPECT_EQ(refusal, mivex::open_refusal::unusable_image);
  EXPECT_LE(bytes_read.load(), uint64_t{1} << 20);
}

// ---------------------------------------------------------------------------------
// Which image a reader serves.

// An image of many blocks, with an index of several pages, and the same image with one
// thing changed, the size staying the same where it can.
struct change_case {
  std::string name;
  std::function<std::string(std::string image)> change;
  std::string difference;  // what check_same says of it
};

std::string with_entry_moved(std::string image, uint64_t k) {
  // Entry k moves one byte on: block k - 1 grows by one, block k shrinks by one, and the
  // file keeps its size.
  return with_be32(image, 136 + 4 * k, load(image, 136 + 4 * k) + 1);
}

TEST(random_reader, readers_tell_their_image_from_another_cheaply_and_surely) {
  temp_dir dir;
  const uint32_t blocksize = 512;
  const uint64_t blocks = 20000;  // an index of 20 pages of 4 KiB
  std::string input = mixed_input(blocksize, "cz", blocks);
  std::string image = make_image(dir, input, blocksize);
  memory_image served(image);
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  std::string problem;
  auto reader = open_image(served, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  memory_image again(image);
  auto twin = open_image(again, options, &problem);
  ASSERT_NE(twin, nullptr) << problem;
  EXPECT_TRUE(reader->identity() == twin->identity());
  EXPECT_TRUE(reader->same_image(*twin));
  EXPECT_EQ(reader->check_same(again.reader(), image.size()), "");

  const std::vector<change_case> cases = {
      {"size", [](std::string i) { return i + "x"; },
       "it is now " + std::to_string(image.size() + 1) + " bytes, not " +
           std::to_string(image.size())},
      {"header", [](std::string i) { return with_be32(i, 96, 0x01020304); },
       "its header is not the one it had"},
      {"first_entries", [](std::string i) { return with_entry_moved(i, 3); },
       "its index is not the one it had (entry 3)"},
      {"last_entry_but_one", [](std::string i) { return with_entry_moved(i, blocks - 1); },
       "its index is not the one it had (entry " + std::to_string(blocks - 1) + ")"},
  };
  for (const change_case& c : cases) {
    SCOPED_TRACE(c.name);
    memory_image other(c.change(image));
    // What check_same reads: the header and a few pages of the index at most.
    EXPECT_EQ(reader->check_same(other.reader(), other.bytes.size()), c.difference);
    EXPECT_LE(other.bytes_read.load(), 136u + 8 * 4096);
    auto changed = open_image(other, options, &problem);
    if (changed != nullptr) {
      EXPECT_FALSE(reader->identity() == changed->identity());
      EXPECT_FALSE(reader->same_image(*changed));
    }
  }
  // Compared with the same image, it reads the header and eight pages, the last one cut
  // where the index ends.
  uint64_t before = again.bytes_read.load();
  EXPECT_EQ(reader->check_same(again.reader(), image.size()), "");
  EXPECT_EQ(again.bytes_read.load() - before, 136 + 7 * 4096 + (4 * (blocks + 1) - 19 * 4096));
  // An entry in a page check_same leaves alone still tells the two readers apart.
  memory_image middle(with_entry_moved(image, 4 * 1024 + 10));
  auto changed = open_image(middle, options, &problem);
  ASSERT_NE(changed, nullptr) << problem;
  EXPECT_FALSE(reader->identity() == changed->identity());
  EXPECT_FALSE(reader->same_image(*changed));
  EXPECT_FALSE(changed->same_image(*reader));
}

// Two images of random data and one size have the same index whatever their bytes. A
// client's first hit of a block another source filled costs it the 4 bytes of the block's
// stored checksum, once; a client whose source holds the other image is told at its first
// hit, and from then on the reader serves nobody.
TEST(random_reader, a_client_whose_source_holds_another_image_of_the_same_index_gets_EIO) {
  const uint32_t blocksize = 4096;
  const uint32_t blocks = 16;
  std::string a_data = noise(blocks * blocksize, 81);
  std::string b_data = noise(blocks * blocksize, 82);
  memory_image a(reference_image(a_data, blocksize, 6, blocks));
  memory_image a_again(a.bytes);
  memory_image b(reference_image(b_data, blocksize, 6, blocks));
  ASSERT_EQ(a.bytes.substr(0, 136 + 4 * (blocks + 1)), b.bytes.substr(0, 136 + 4 * (blocks + 1)));
  std::vector<std::string> changes;
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  options.client_checks = true;
  options.on_change = [&](const std::string& change) { changes.push_back(change); };
  std::string problem;
  auto reader = open_image(a, options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  auto read_all = [&](memory_image& image, mivex::block_checks& checks) {
    std::string out(a_data.size(), '\0');
    mivex::read_at_function source = image.reader();
    int64_t got =
        reader->read(reinterpret_cast<uint8_t*>(out.data()), out.size(), 0, &source, &checks);
    return got == static_cast<int64_t>(out.size()) ? out : "error " + std::to_string(got);
  };
  mivex::block_checks first(1);
  mivex::block_checks second(2);
  mivex::block_checks third(3);
  ASSERT_TRUE(first.allocate(blocks) && second.allocate(blocks) && third.allocate(blocks));
  EXPECT_TRUE(same_bytes(read_all(a, first), a_data));
  uint64_t read_by_first = a.bytes_read.load();
  // Blocks this client filled itself need no look.
  EXPECT_TRUE(same_bytes(read_all(a, first), a_data));
  EXPECT_EQ(a.bytes_read.load(), read_by_first);
  EXPECT_TRUE(same_bytes(read_all(a_again, second), a_data));
  EXPECT_EQ(a_again.bytes_read.load(), 4u * blocks);
  EXPECT_TRUE(same_bytes(read_all(a_again, second), a_data));
  EXPECT_EQ(a_again.bytes_read.load(), 4u * blocks);
  EXPECT_FALSE(reader->changed());

  EXPECT_EQ(read_all(b, third), "error " + std::to_string(-EIO));
  EXPECT_EQ(b.bytes_read.load(), 4u);
  EXPECT_TRUE(reader->changed());
  EXPECT_EQ(read_all(a, first), "error " + std::to_string(-EIO));
  EXPECT_EQ(read_all(b, third), "error " + std::to_string(-EIO));
  EXPECT_EQ(changes, std::vector<std::string>{"the stored checksum of block 0 at offset " +
                                              std::to_string(load(a.bytes, 136)) +
                                              " is not that of its cached copy"});
}

}  // namespace
