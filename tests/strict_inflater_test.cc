// Tests of the strict inflater: for every stream, zlib's verdict and zlib's bytes, whether
// libdeflate would have judged it otherwise or not.
#include <gtest/gtest.h>

#include <libdeflate.h>
#include <zlib.h>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "lib/format/block_inflater.h"
#include "lib/format/format.h"
#include "lib/serve/strict_inflater.h"
#include "support/crafted_streams.h"
#include "support/process.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace testing_support {
// Failures name the stream, not its bytes.
void PrintTo(const crafted_stream& c, std::ostream* os) {
  *os << c.name;
}
}  // namespace testing_support

namespace {

const std::string MKMIVEX = MKMIVEX_PATH;

const uint8_t* bytes_of(const std::string& s) {
  return reinterpret_cast<const uint8_t*>(s.data());
}

bool libdeflate_inflates(const std::string& stream, const std::string& expected) {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::string out(expected.size(), '\0');
  size_t used = 0;
  size_t made = 0;
  bool sound = libdeflate_zlib_decompress_ex(d, stream.data(), stream.size(), out.data(),
                                             out.size(), &used, &made) == LIBDEFLATE_SUCCESS &&
               used == stream.size() && made == out.size() && out == expected;
  libdeflate_free_decompressor(d);
  return sound;
}

struct verdict {
  bool sound = false;
  std::string bytes;
  std::string damage;
};

verdict zlib_verdict(const std::string& stream, uint32_t blocksize, uint64_t offset) {
  mivex::block_inflater zlib;
  verdict v;
  v.bytes.assign(blocksize, '\0');
  v.sound = zlib.inflate_whole(bytes_of(stream), stream.size(),
                               reinterpret_cast<uint8_t*>(v.bytes.data()), blocksize,
                               offset) == mivex::inflate_step::done;
  v.damage = zlib.damage();
  return v;
}

verdict strict_verdict(mivex::strict_inflater& strict, const std::string& stream,
                       uint32_t blocksize, uint64_t offset, mivex::stream_record* memory) {
  verdict v;
  v.bytes.assign(blocksize, '\0');
  v.sound = strict.inflate(bytes_of(stream), stream.size(),
                           reinterpret_cast<uint8_t*>(v.bytes.data()), blocksize, offset, memory);
  v.damage = strict.damage();
  return v;
}

bool recorded(const mivex::stream_record& memory) {
  return memory.digest[0].load() != 0 || memory.digest[1].load() != 0;
}

// The verdicts must be the same, and so must the bytes of a sound block.
void expect_same(const verdict& strict, const verdict& zlib) {
  EXPECT_EQ(strict.sound, zlib.sound);
  EXPECT_EQ(strict.damage, zlib.damage);
  if (zlib.sound) {
    EXPECT_TRUE(strict.bytes == zlib.bytes) << "the bytes differ from zlib's";
  }
}

class crafted : public testing::TestWithParam<crafted_stream> {};

TEST_P(crafted, fixture_shows_each_inflaters_verdict) {
  const crafted_stream& c = GetParam();
  EXPECT_EQ(libdeflate_inflates(c.stream, c.inflated), c.libdeflate_sound);
  verdict zlib = zlib_verdict(c.stream, static_cast<uint32_t>(c.inflated.size()), 0);
  EXPECT_EQ(zlib.sound, c.zlib_words.empty());
  EXPECT_EQ(zlib.damage, c.zlib_words);
  if (zlib.sound) {
    EXPECT_EQ(zlib.bytes, c.inflated);
  }
}

TEST_P(crafted, strict_inflater_gives_zlibs_verdict_with_and_without_memory) {
  const crafted_stream& c = GetParam();
  auto blocksize = static_cast<uint32_t>(c.inflated.size());
  const uint64_t offset = 40000;
  verdict zlib = zlib_verdict(c.stream, blocksize, offset);
  mivex::strict_inflater strict;
  ASSERT_TRUE(strict.ready());
  expect_same(strict_verdict(strict, c.stream, blocksize, offset, nullptr), zlib);
  // Where libdeflate's verdict could differ, zlib judges; where both inflaters refuse,
  // zlib words the damage.
  bool zlib_judges = c.libdeflate_sound != zlib.sound || !zlib.sound;
  EXPECT_EQ(strict.zlib_inflations(), zlib_judges ? 1u : 0u);
  mivex::stream_record memory;
  expect_same(strict_verdict(strict, c.stream, blocksize, offset, &memory), zlib);
  EXPECT_EQ(recorded(memory), zlib.sound) << "a sound stream is remembered, no other";
  // What was remembered must not change the verdict on the same bytes.
  expect_same(strict_verdict(strict, c.stream, blocksize, offset, &memory), zlib);
  EXPECT_EQ(strict.zlib_inflations(), zlib_judges ? 3u : 0u);
}

// A stream pinned by a manifest's digest: not yet found sound, it is walked and judged as
// zlib judges it; found sound before, a sound one goes to libdeflate alone.
TEST_P(crafted, a_pinned_stream_is_judged_as_zlib_does_until_found_sound) {
  const crafted_stream& c = GetParam();
  auto blocksize = static_cast<uint32_t>(c.inflated.size());
  const uint64_t offset = 40000;
  verdict zlib = zlib_verdict(c.stream, blocksize, offset);
  mivex::strict_inflater strict;
  ASSERT_TRUE(strict.ready());
  verdict pinned;
  pinned.bytes.assign(blocksize, '\0');
  pinned.sound = strict.inflate_pinned(bytes_of(c.stream), c.stream.size(),
                                       reinterpret_cast<uint8_t*>(pinned.bytes.data()), blocksize,
                                       offset, false);
  pinned.damage = strict.damage();
  expect_same(pinned, zlib);
  bool zlib_judges = c.libdeflate_sound != zlib.sound || !zlib.sound;
  EXPECT_EQ(strict.zlib_inflations(), zlib_judges ? 1u : 0u);
  if (zlib.sound) {
    std::string again(blocksize, '\0');
    EXPECT_TRUE(strict.inflate_pinned(bytes_of(c.stream), c.stream.size(),
                                      reinterpret_cast<uint8_t*>(again.data()), blocksize, offset,
                                      true));
    EXPECT_TRUE(again == zlib.bytes);
    // libdeflate alone, unless it refuses a stream zlib took.
    EXPECT_EQ(strict.zlib_inflations(), zlib_judges ? 2u : 0u);
  }
}

std::string name_of(const testing::TestParamInfo<crafted_stream>& info) {
  std::string name;
  for (char c : info.param.name) {
    name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(streams, crafted, testing::ValuesIn(crafted_streams()), name_of);

// A stream remembered as sound, then changed under the same record: the record is of other
// bytes, so the change is judged afresh.
TEST(strict_inflater, record_of_other_bytes_does_not_pass_a_changed_stream) {
  std::vector<crafted_stream> streams = crafted_streams();
  const crafted_stream* sound = nullptr;
  const crafted_stream* refused = nullptr;
  for (const crafted_stream& c : streams) {
    if (c.name == "286 length and 30 distance codes") {
      sound = &c;
    } else if (c.name == "288 length codes") {
      refused = &c;
    }
  }
  ASSERT_NE(sound, nullptr);
  ASSERT_NE(refused, nullptr);
  ASSERT_EQ(sound->inflated, refused->inflated);
  mivex::strict_inflater strict;
  mivex::stream_record memory;
  verdict first = strict_verdict(strict, sound->stream, 3, 0, &memory);
  EXPECT_TRUE(first.sound);
  EXPECT_EQ(first.bytes, "ABC");
  verdict changed = strict_verdict(strict, refused->stream, 3, 0, &memory);
  EXPECT_FALSE(changed.sound);
  EXPECT_EQ(changed.damage, refused->zlib_words);
  EXPECT_FALSE(recorded(memory));
}

// A stream zlib refuses, made to share the CRC-32 of a sound stream of the same length that
// was inflated under the same record: as the block of an image rewritten in place would be.
// The record is of the sound stream's bytes, whatever their CRC-32, so zlib judges it.
TEST(strict_inflater, stream_sharing_a_sound_streams_crc_is_judged_afresh) {
  same_crc_streams pair = same_crc_pair();
  ASSERT_FALSE(pair.refused.empty()) << "the CRC-32 could not be matched";
  ASSERT_EQ(pair.sound.size(), pair.refused.size());
  ASSERT_NE(pair.sound, pair.refused);
  ASSERT_EQ(crc32(0, bytes_of(pair.sound), static_cast<uInt>(pair.sound.size())),
            crc32(0, bytes_of(pair.refused), static_cast<uInt>(pair.refused.size())));
  ASSERT_TRUE(libdeflate_inflates(pair.refused, pair.inflated));
  verdict zlib = zlib_verdict(pair.refused, 3, 700);
  ASSERT_FALSE(zlib.sound);
  ASSERT_EQ(zlib.damage, pair.refused_words);
  ASSERT_TRUE(zlib_verdict(pair.sound, 3, 700).sound);

  mivex::strict_inflater strict;
  mivex::stream_record memory;
  verdict first = strict_verdict(strict, pair.sound, 3, 700, &memory);
  EXPECT_TRUE(first.sound);
  EXPECT_EQ(first.bytes, pair.inflated);
  EXPECT_TRUE(recorded(memory));
  // Another inflater of the process honours the record, and refuses the other stream alike.
  mivex::strict_inflater other;
  expect_same(strict_verdict(other, pair.refused, 3, 700, &memory), zlib);
  EXPECT_FALSE(recorded(memory));
  EXPECT_EQ(other.zlib_inflations(), 1u);
  EXPECT_TRUE(strict_verdict(other, pair.sound, 3, 700, &memory).sound);
  EXPECT_TRUE(recorded(memory));
  expect_same(strict_verdict(strict, pair.refused, 3, 700, &memory), zlib);
}

// Wrong sizes and cut streams, as block_inflater words them, offsets and all.
TEST(strict_inflater, size_and_range_faults_are_worded_as_zlibs) {
  std::string data = varied_data(5000, 3);
  std::string good(compressBound(data.size()), '\0');
  uLongf length = good.size();
  ASSERT_EQ(
      compress2(reinterpret_cast<Bytef*>(good.data()), &length, bytes_of(data), data.size(), 6),
      Z_OK);
  good.resize(length);
  std::string bad_adler = good;
  bad_adler.back() = static_cast<char>(bad_adler.back() ^ 1);
  struct fault {
    const char* name;
    std::string stream;
    uint32_t blocksize;
  } faults[] = {
      {"block size larger", good, 5001},
      {"block size smaller", good, 4999},
      {"trailing bytes", good + "xyz", 5000},
      {"cut short", good.substr(0, good.size() - 9), 5000},
      {"bad Adler-32", bad_adler, 5000},
      {"no stream at all", "", 5000},
      {"header only", good.substr(0, 2), 5000},
  };
  mivex::strict_inflater strict;
  for (const fault& f : faults) {
    SCOPED_TRACE(f.name);
    verdict zlib = zlib_verdict(f.stream, f.blocksize, 1234);
    EXPECT_FALSE(zlib.sound);
    mivex::stream_record memory;
    expect_same(strict_verdict(strict, f.stream, f.blocksize, 1234, &memory), zlib);
    EXPECT_FALSE(recorded(memory));
  }
}

// Every block of real images, from zlib's levels and libdeflate's, through the strict
// inflater twice (the second time with its record): zlib's bytes, the input's.
TEST(strict_inflater, real_blocks_inflate_to_zlibs_bytes) {
  const uint32_t blocksize = 65536;
  std::string input;
  for (uint32_t seed = 1; seed <= 6; seed++) {
    input += varied_data(blocksize, seed);
  }
  input += std::string(blocksize, '\0');
  input += varied_data(blocksize / 3, 99);
  std::vector<std::vector<std::string>> levels = {
      {"-c", "1"}, {"-c", "6"}, {"-c", "9"}, {"-c", "0"}, {"-C", "1"}, {"-C", "6"}, {"-C", "12"}};
  temp_dir dir;
  write_file(dir.file("input"), input);
  std::string padded = input;
  padded.resize((input.size() + blocksize - 1) / blocksize * blocksize, '\0');
  mivex::strict_inflater strict;
  for (const auto& level : levels) {
    SCOPED_TRACE(level[0] + " " + level[1]);
    std::string image_path = dir.file("image");
    process_result made = run_process({MKMIVEX, "-b", std::to_string(blocksize), level[0], level[1],
                                       dir.file("input"), image_path});
    ASSERT_EQ(made.status, 0) << made.err;
    std::string image = read_file(image_path);
    uint32_t blocks = mivex::load_be32(bytes_of(image) + mivex::HEADER_SIZE - 4);
    ASSERT_EQ(blocks, padded.size() / blocksize);
    for (uint32_t b = 0; b < blocks; b++) {
      uint32_t start = mivex::load_be32(bytes_of(image) + mivex::HEADER_SIZE + 4 * b);
      uint32_t end = mivex::load_be32(bytes_of(image) + mivex::HEADER_SIZE + 4 * b + 4);
      std::string stream = image.substr(start, end - start);
      verdict zlib = zlib_verdict(stream, blocksize, start);
      ASSERT_TRUE(zlib.sound) << zlib.damage;
      EXPECT_TRUE(zlib.bytes == padded.substr(size_t{b} * blocksize, blocksize));
      mivex::stream_record memory;
      expect_same(strict_verdict(strict, stream, blocksize, start, &memory), zlib);
      EXPECT_TRUE(recorded(memory));
      expect_same(strict_verdict(strict, stream, blocksize, start, &memory), zlib);
    }
  }
  // Not one block the compressors made needed zlib: all took libdeflate's way.
  EXPECT_EQ(strict.zlib_inflations(), 0u);
}

}  // namespace
