// Tests of random access checked against a manifest: images built here from zlib's own
// streams, manifests worked out here with libcrypto's SHA-256 over the image's bytes (an
// account of the format independent of the tool's), and sources that swap a block's
// stream for another sound zlib stream of the same length, which only the manifest can
// catch: its own Adler-32 is right, and the index does not change.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <zlib.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/format/format.h"
#include "lib/serve/random_reader.h"
#include "lib/trust/trusted_manifest.h"
#include "support/crafted_streams.h"
#include "support/damage_log.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const uint32_t BLOCKSIZE = 4096;

std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string be64(uint64_t value) {
  return be32(static_cast<uint32_t>(value >> 32)) + be32(static_cast<uint32_t>(value));
}

uint32_t load(const std::string& image, size_t offset) {
  const auto* p = reinterpret_cast<const uint8_t*>(image.data() + offset);
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint64_t entry(const std::string& image, uint64_t k) {
  return load(image, 136 + 4 * k);
}

// The manifest of `image`, as its format lays it out.
std::string manifest_of(const std::string& image) {
  uint32_t blocksize = load(image, 128);
  uint32_t count = load(image, 132);
  std::string m = "MIVEXMAN" + be32(1) + be32(1) + be64(image.size()) + be32(blocksize) +
                  be32(count) + sha256_of(image.substr(0, 136 + 4 * (count + 1)));
  for (uint32_t k = 0; k < count; ++k) {
    m += sha256_of(image.substr(entry(image, k), entry(image, k + 1) - entry(image, k)));
  }
  return m + sha256_of(m);
}

std::shared_ptr<const mivex::trusted_manifest> trusted(const std::string& manifest_bytes,
                                                       bool is_signed) {
  auto loaded = std::make_shared<mivex::trusted_manifest>();
  std::string problem =
      mivex::load_manifest(reinterpret_cast<const uint8_t*>(manifest_bytes.data()),
                           manifest_bytes.size(), nullptr, nullptr, loaded.get());
  EXPECT_EQ(problem, "");
  // As a verified signature leaves it: the words of a mismatch say which it was.
  loaded->is_signed = is_signed;
  return loaded;
}

std::string raw_deflate(const std::string& data, int level, int strategy) {
  z_stream stream{};
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -15, 8, strategy), Z_OK);
  return deflate_to_end(&stream, data);
}

std::string zlib_of(const std::string& data, int level = 6) {
  z_stream stream{};
  EXPECT_EQ(deflateInit(&stream, level), Z_OK);
  return deflate_to_end(&stream, data);
}

// A sound zlib stream of exactly `length` bytes that inflates to a block of `BLOCKSIZE`
// bytes, none of them zero: empty stored blocks in front of a deflated filler, as many
// as make up the length. `*inflated` is set to what it inflates to.
std::string stream_of_length(size_t length, std::string* inflated) {
  const std::string empty_stored("\x00\x00\x00\xff\xff", 5);
  for (int marks = 0; marks < 64; ++marks) {
    for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED}) {
      for (int level = 1; level <= 9; ++level) {
        std::string data(BLOCKSIZE, 'a');
        for (int i = 0; i < marks; ++i) {
          data[static_cast<size_t>(i) * 61] = 'b';
        }
        std::string deflated = raw_deflate(data, level, strategy);
        size_t overhead = 2 + 4 + deflated.size();
        if (overhead <= length && (length - overhead) % empty_stored.size() == 0) {
          std::string padding;
          for (size_t n = 0; n < (length - overhead) / empty_stored.size(); ++n) {
            padding += empty_stored;
          }
          *inflated = data;
          std::string stream = zlib_stream(padding + deflated, data);
          EXPECT_EQ(stream.size(), length);
          return stream;
        }
      }
    }
  }
  ADD_FAILURE() << "no stream of " << length << " bytes";
  return "";
}

// Twelve blocks: compressible data, noise (stored, so that all noise blocks' streams have
// one length), zeros (a stream the reader learns as a zero block's at open), and one
// block of other data made the length of the zero blocks' stream.
struct test_image {
  std::string input;
  std::vector<std::string> blocks;
  std::string bytes;
};

constexpr size_t TEXT_BLOCK = 3;   // compressible
constexpr size_t NOISE_BLOCK = 5;  // the same length as block 9, another noise block
constexpr size_t ZERO_BLOCK = 4;   // blocks 2, 4, 7 and 11 are zeros
constexpr size_t ZERO_LENGTH = 6;  // other data, its stream as long as a zero block's
constexpr size_t LATE_BLOCK = 8;   // compressible, read ahead of a stream that starts at 0
constexpr size_t BLOCKS = 12;

test_image make_test_image() {
  test_image image;
  // Zeros as level 1 makes them: no other data compresses as short as zeros do at level 6,
  // but it can be made as long as this.
  std::string zero_stream = zlib_of(std::string(BLOCKSIZE, '\0'), 1);
  const std::string kinds = "crzczrXzcrcz";
  for (size_t k = 0; k < BLOCKS; ++k) {
    std::string data;
    std::string stream;
    if (kinds[k] == 'z') {
      data = std::string(BLOCKSIZE, '\0');
      stream = zero_stream;
    } else if (kinds[k] == 'X') {
      stream = stream_of_length(zero_stream.size(), &data);
    } else {
      data = kinds[k] == 'r' ? noise(BLOCKSIZE, static_cast<uint32_t>(k + 1))
                             : varied_data(BLOCKSIZE, static_cast<uint32_t>(k + 1));
      stream = zlib_of(data);
    }
    image.input += data;
    image.blocks.push_back(stream);
  }
  image.bytes = reference_image(image.blocks, BLOCKSIZE, BLOCKS);
  EXPECT_EQ(image.blocks[NOISE_BLOCK].size(), image.blocks[9].size());
  return image;
}

// An image served from memory, with one block's range shown as other bytes: always, or
// for the next `lies` reads that touch it only, as a proxy that tampers for a while.
struct tampered_source {
  std::string honest;
  std::string tampered;
  std::atomic<int> lies{-1};  // below 0: every read
  std::atomic<uint64_t> longest_read{0};

  void serve(const std::string& bytes) {
    honest = bytes;
    tampered = bytes;
  }

  void swap_block(const test_image& image, size_t block, const std::string& stream) {
    honest = image.bytes;
    tampered = image.bytes;
    ASSERT_EQ(stream.size(), image.blocks[block].size());
    ASSERT_NE(stream, image.blocks[block]);
    tampered.replace(entry(image.bytes, block), stream.size(), stream);
    tamper_start = entry(image.bytes, block);
    tamper_end = entry(image.bytes, block + 1);
  }

  mivex::read_at_function reader() {
    return [this](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
      uint64_t seen = longest_read.load();
      while (length > seen && !longest_read.compare_exchange_weak(seen, length)) {
      }
      if (offset >= honest.size()) {
        return 0;
      }
      size_t n = std::min<size_t>(length, honest.size() - offset);
      bool touches = offset < tamper_end && offset + n > tamper_start;
      const std::string* shown = &honest;
      if (touches) {
        int left = lies.load();
        while (left > 0 && !lies.compare_exchange_weak(left, left - 1)) {
        }
        shown = left != 0 ? &tampered : &honest;
      }
      std::memcpy(buffer, shown->data() + offset, n);
      return static_cast<int64_t>(n);
    };
  }

  uint64_t tamper_start = 0;
  uint64_t tamper_end = 0;
};

// Reads `bytes`, which must outlive the function.
mivex::read_at_function read_from(const std::string& bytes) {
  return [&bytes](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
    size_t n = offset >= bytes.size() ? 0 : std::min<size_t>(length, bytes.size() - offset);
    std::memcpy(buffer, bytes.data() + offset, n);
    return static_cast<int64_t>(n);
  };
}

int64_t read_into(mivex::random_reader& reader, std::string* out, uint64_t offset, size_t length,
                  const mivex::read_at_function* source = nullptr) {
  out->assign(length, '\x5a');
  int64_t got = reader.read(reinterpret_cast<uint8_t*>(out->data()), length, offset, source);
  out->resize(got > 0 ? static_cast<size_t>(got) : 0);
  return got;
}

enum class swap { another_stream, another_noise_block, zero_block_made_data, zero_stream_put_in };

// The block a swap changes, and the stream it puts there.
size_t swapped_block(swap kind) {
  switch (kind) {
    case swap::another_stream:
      return TEXT_BLOCK;
    case swap::another_noise_block:
      return NOISE_BLOCK;
    case swap::zero_block_made_data:
      return ZERO_BLOCK;
    case swap::zero_stream_put_in:
      return ZERO_LENGTH;
  }
  return 0;
}

std::string swapped_stream(const test_image& image, swap kind, size_t block) {
  std::string unused;
  switch (kind) {
    case swap::another_noise_block:
      return image.blocks[9];
    case swap::zero_stream_put_in:
      return image.blocks[2];
    default:
      return stream_of_length(image.blocks[block].size(), &unused);
  }
}

struct path_case {
  std::string name;
  swap kind;
  uint64_t cache_bytes;
  unsigned readahead_threads;
  bool through_client_source;
  bool is_signed;
};

class swapped_block_test : public testing::TestWithParam<path_case> {};

// Reads every block but `skip` one at a time, in order, and compares each with the input.
void expect_other_blocks_sound(mivex::random_reader& reader, const test_image& image, size_t skip,
                               const mivex::read_at_function* source) {
  for (size_t k = 0; k < BLOCKS; ++k) {
    if (k == skip) {
      continue;
    }
    std::string got;
    EXPECT_EQ(read_into(reader, &got, k * BLOCKSIZE, BLOCKSIZE, source), BLOCKSIZE) << k;
    EXPECT_TRUE(same_bytes(got, image.input.substr(k * BLOCKSIZE, BLOCKSIZE))) << k;
  }
}

TEST_P(swapped_block_test, is_eio_for_exactly_its_range_and_reported_once) {
  const path_case& c = GetParam();
  test_image image = make_test_image();
  size_t block = c.kind == swap::another_stream && c.readahead_threads > 0 ? LATE_BLOCK
                                                                           : swapped_block(c.kind);
  tampered_source served;
  served.swap_block(image, block, swapped_stream(image, c.kind, block));
  mivex::read_at_function client = served.reader();
  const mivex::read_at_function* source = c.through_client_source ? &client : nullptr;
  uint64_t start = block * BLOCKSIZE;

  // Without the manifest the swapped stream is served, as the sound stream it is.
  mivex::random_reader_options plain;
  plain.cache_bytes = c.cache_bytes;
  plain.readahead_threads = 0;
  std::string problem;
  auto unchecked =
      mivex::random_reader::open(served.reader(), served.honest.size(), plain, &problem);
  ASSERT_NE(unchecked, nullptr) << problem;
  std::string got;
  ASSERT_EQ(read_into(*unchecked, &got, start, BLOCKSIZE), BLOCKSIZE);
  ASSERT_NE(got, image.input.substr(start, BLOCKSIZE));

  damage_log damage;
  mivex::random_reader_options options;
  options.cache_bytes = c.cache_bytes;
  options.readahead_threads = c.readahead_threads;
  // With a manifest the clients' own checks are not used, even when asked for.
  options.client_checks = c.through_client_source;
  options.on_damage = damage.function();
  options.manifest = trusted(manifest_of(image.bytes), c.is_signed);
  auto reader =
      mivex::random_reader::open(served.reader(), served.honest.size(), options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  if (c.readahead_threads > 0) {
    // A sequential stream from the start up to the swapped block, which read-ahead meets
    // first, the reads never.
    for (size_t k = 0; k < block; ++k) {
      ASSERT_EQ(read_into(*reader, &got, k * BLOCKSIZE, BLOCKSIZE), BLOCKSIZE);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (reader->stats().damaged_blocks == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(reader->stats().damaged_blocks, 1u);
  }
  if (c.cache_bytes > 0) {
    EXPECT_EQ(reader->is_zero_block(block, source), 0);
  }
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(read_into(*reader, &got, start, BLOCKSIZE, source), -EIO);
    EXPECT_EQ(read_into(*reader, &got, start + BLOCKSIZE - 1, 1, source), -EIO);
    EXPECT_EQ(read_into(*reader, &got, start - 1, 2, source), -EIO);
    EXPECT_EQ(read_into(*reader, &got, 0, BLOCKS * BLOCKSIZE, source), -EIO);
    // The bytes on either side of it are served.
    EXPECT_EQ(read_into(*reader, &got, start - 1, 1, source), 1);
    EXPECT_EQ(got, image.input.substr(start - 1, 1));
    EXPECT_EQ(read_into(*reader, &got, start + BLOCKSIZE, 1, source), 1);
    EXPECT_EQ(got, image.input.substr(start + BLOCKSIZE, 1));
  }
  expect_other_blocks_sound(*reader, image, block, source);
  std::string words = c.is_signed ? "signed manifest" : "manifest";
  EXPECT_EQ(damage.taken(), std::vector<std::string>{"block " + std::to_string(block) +
                                                     " does not match the " + words});
  EXPECT_EQ(reader->stats().damaged_blocks, 1u);
  EXPECT_FALSE(reader->changed());
}

INSTANTIATE_TEST_SUITE_P(
    paths, swapped_block_test,
    testing::Values(
        path_case{"cached", swap::another_stream, mivex::DEFAULT_CACHE_BYTES, 0, false, true},
        path_case{"cached_unsigned", swap::another_stream, mivex::DEFAULT_CACHE_BYTES, 0, false,
                  false},
        path_case{"cached_other_block", swap::another_noise_block, mivex::DEFAULT_CACHE_BYTES, 0,
                  false, true},
        path_case{"read_ahead", swap::another_stream, mivex::DEFAULT_CACHE_BYTES, 2, false, true},
        path_case{"client_source", swap::another_stream, mivex::DEFAULT_CACHE_BYTES, 0, true, true},
        path_case{"uncached", swap::another_stream, 0, 0, false, true},
        path_case{"uncached_other_block", swap::another_noise_block, 0, 0, false, false},
        path_case{"zero_block_made_data", swap::zero_block_made_data, mivex::DEFAULT_CACHE_BYTES, 0,
                  false, true},
        path_case{"zero_stream_put_in", swap::zero_stream_put_in, mivex::DEFAULT_CACHE_BYTES, 0,
                  false, true},
        path_case{"zero_stream_put_in_read_ahead", swap::zero_stream_put_in,
                  mivex::DEFAULT_CACHE_BYTES, 2, true, true}),
    [](const testing::TestParamInfo<path_case>& info) { return info.param.name; });

// A stream swapped for a while, as by a proxy that misbehaves and then mends, is fetched
// once more before it counts as damaged: the second fetch is served, and nothing is told.
TEST(manifest_reader, a_block_swapped_for_one_fetch_is_served_from_the_next) {
  test_image image = make_test_image();
  for (uint64_t cache_bytes : {mivex::DEFAULT_CACHE_BYTES, uint64_t{0}}) {
    SCOPED_TRACE(cache_bytes);
    tampered_source served;
    std::string unused;
    served.swap_block(image, TEXT_BLOCK,
                      stream_of_length(image.blocks[TEXT_BLOCK].size(), &unused));
    damage_log damage;
    mivex::random_reader_options options;
    options.cache_bytes = cache_bytes;
    options.readahead_threads = 0;
    options.on_damage = damage.function();
    options.manifest = trusted(manifest_of(image.bytes), true);
    std::string problem;
    auto reader =
        mivex::random_reader::open(served.reader(), served.honest.size(), options, &problem);
    ASSERT_NE(reader, nullptr) << problem;
    served.lies = 1;
    std::string got;
    EXPECT_EQ(read_into(*reader, &got, TEXT_BLOCK * BLOCKSIZE, BLOCKSIZE), BLOCKSIZE);
    EXPECT_TRUE(same_bytes(got, image.input.substr(TEXT_BLOCK * BLOCKSIZE, BLOCKSIZE)));
    EXPECT_EQ(served.lies.load(), 0);
    EXPECT_EQ(damage.taken(), std::vector<std::string>{});
    EXPECT_EQ(reader->stats().damaged_blocks, 0u);
  }
}

// With a manifest a stream must be held whole to be digested; one longer than a block of
// the size can ever need is damaged, though zlib would take it and it matches its digest.
TEST(manifest_reader, a_stream_longer_than_a_block_can_need_is_damaged) {
  std::string data = varied_data(BLOCKSIZE, 5);
  std::string deflated = raw_deflate(data, 6, Z_DEFAULT_STRATEGY);
  std::string padding;
  while (2 + padding.size() + deflated.size() + 4 <= mivex::compressed_room(BLOCKSIZE)) {
    padding += std::string("\x00\x00\x00\xff\xff", 5);
  }
  std::string long_stream = zlib_stream(padding + deflated, data);
  std::string zeros(BLOCKSIZE, '\0');
  std::vector<std::string> blocks = {zlib_of(zeros), long_stream, zlib_of(zeros)};
  std::string bytes = reference_image(blocks, BLOCKSIZE, 3);
  std::string input = zeros + data + zeros;
  for (uint64_t cache_bytes : {mivex::DEFAULT_CACHE_BYTES, uint64_t{0}}) {
    SCOPED_TRACE(cache_bytes);
    mivex::random_reader_options options;
    options.cache_bytes = cache_bytes;
    options.readahead_threads = 0;
    std::string problem;
    mivex::read_at_function read_at = read_from(bytes);
    auto unchecked = mivex::random_reader::open(read_at, bytes.size(), options, &problem);
    ASSERT_NE(unchecked, nullptr) << problem;
    std::string got;
    EXPECT_EQ(read_into(*unchecked, &got, 0, 3 * BLOCKSIZE), 3 * BLOCKSIZE);
    EXPECT_TRUE(same_bytes(got, input));

    damage_log damage;
    options.on_damage = damage.function();
    options.manifest = trusted(manifest_of(bytes), true);
    auto reader = mivex::random_reader::open(read_at, bytes.size(), options, &problem);
    ASSERT_NE(reader, nullptr) << problem;
    EXPECT_EQ(read_into(*reader, &got, BLOCKSIZE, 1), -EIO);
    EXPECT_EQ(read_into(*reader, &got, 0, BLOCKSIZE), BLOCKSIZE);
    EXPECT_EQ(read_into(*reader, &got, 2 * BLOCKSIZE, BLOCKSIZE), BLOCKSIZE);
    EXPECT_EQ(damage.taken(),
              std::vector<std::string>{
                  "block 1 at offset " + std::to_string(entry(bytes, 1)) + ": its stream of " +
                  std::to_string(long_stream.size()) + " bytes is longer than the " +
                  std::to_string(mivex::compressed_room(BLOCKSIZE)) +
                  " that a block of 4096 bytes can need: too long to be held and checked " +
                  "against the manifest"});
  }
}

// Without a cache a block is inflated in pieces, its stream read a piece at a time; with a
// manifest it is read whole first, to be digested, and that is the memory it takes.
TEST(manifest_reader, without_a_cache_a_stream_is_read_whole_to_be_digested) {
  const uint32_t blocksize = 256 << 10;
  std::string data = noise(3 * blocksize, 7);
  std::string bytes = reference_image(data, blocksize, 6, 3);
  for (bool with_manifest : {false, true}) {
    SCOPED_TRACE(with_manifest);
    tampered_source served;
    served.serve(bytes);
    mivex::random_reader_options options;
    options.cache_bytes = 0;
    if (with_manifest) {
      options.manifest = trusted(manifest_of(bytes), true);
    }
    std::string problem;
    auto reader = mivex::random_reader::open(served.reader(), bytes.size(), options, &problem);
    ASSERT_NE(reader, nullptr) << problem;
    served.longest_read = 0;
    std::string got;
    EXPECT_EQ(read_into(*reader, &got, blocksize + 5, 3), 3);
    EXPECT_EQ(got, data.substr(blocksize + 5, 3));
    EXPECT_EQ(served.longest_read.load(),
              with_manifest ? entry(bytes, 2) - entry(bytes, 1) : 65536);
  }
}

std::string with_be32(std::string image, size_t offset, uint32_t value) {
  return image.replace(offset, 4, be32(value));
}

struct refusal_case {
  std::string name;
  std::function<std::string(const std::string& image)> served;     // what the file holds
  std::function<std::string(const std::string& image)> described;  // the manifest's image
  std::string problem;
};

TEST(manifest_reader, an_image_that_is_not_the_manifests_is_refused_at_open) {
  test_image image = make_test_image();
  const std::string& bytes = image.bytes;
  auto same = [](const std::string& i) { return i; };
  std::string other_input = varied_data(BLOCKS * BLOCKSIZE, 99);
  std::string other = reference_image(other_input, BLOCKSIZE, 6, BLOCKS);
  const std::vector<refusal_case> cases = {
      {"longer", [](const std::string& i) { return i + "x"; }, same,
       "the image is " + std::to_string(bytes.size() + 1) + " bytes long, and its manifest says " +
           std::to_string(bytes.size())},
      {"shorter", same, [](const std::string& i) { return i + "xy"; },
       "the image is " + std::to_string(bytes.size()) + " bytes long, and its manifest says " +
           std::to_string(bytes.size() + 2)},
      {"script_byte", [](const std::string& i) { return with_be32(i, 96, 0x01020304); }, same,
       "the image's header or index differs from its manifest's"},
      // Entry 3 moves a byte on: block 2 grows, block 3 shrinks, the size stays.
      {"index_entry", [](const std::string& i) { return with_be32(i, 136 + 12, entry(i, 3) + 1); },
       same, "the image's header or index differs from its manifest's"},
      {"another_image",
       [&](const std::string& i) {
         EXPECT_LE(other.size(), i.size());
         std::string padded = other;
         padded.resize(i.size(), 'p');
         return padded;
       },
       same, "the image's header or index differs from its manifest's"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string served = c.served(bytes);
    std::string described = c.described(bytes);
    mivex::random_reader_options options;
    options.manifest = trusted(manifest_of(described), true);
    mivex::read_at_function read_at = read_from(served);
    std::string problem;
    mivex::open_refusal refusal = mivex::open_refusal::none;
    // The file is a sound image, taken without the manifest.
    EXPECT_NE(mivex::random_reader::open(read_at, served.size(), mivex::random_reader_options(),
                                         &problem),
              nullptr)
        << problem;
    auto reader = mivex::random_reader::open(read_at, served.size(), options, &problem, &refusal);
    EXPECT_EQ(reader, nullptr);
    EXPECT_EQ(refusal, mivex::open_refusal::manifest_mismatch);
    EXPECT_EQ(problem, c.problem);
  }
}

// Two images of noise and one size have one header and index whatever their bytes: the
// manifest of one matches the other's layout, and then every block of it is refused.
TEST(manifest_reader, the_manifest_of_another_image_of_the_same_index_fails_every_block) {
  std::string a_data = noise(BLOCKS * BLOCKSIZE, 81);
  std::string b_data = noise(BLOCKS * BLOCKSIZE, 82);
  std::string a = reference_image(a_data, BLOCKSIZE, 6, BLOCKS);
  std::string b = reference_image(b_data, BLOCKSIZE, 6, BLOCKS);
  ASSERT_EQ(a.substr(0, 136 + 4 * (BLOCKS + 1)), b.substr(0, 136 + 4 * (BLOCKS + 1)));
  damage_log damage;
  mivex::random_reader_options options;
  options.readahead_threads = 0;
  options.on_damage = damage.function();
  options.manifest = trusted(manifest_of(b), false);
  mivex::read_at_function read_at = read_from(a);
  std::string problem;
  auto reader = mivex::random_reader::open(read_at, a.size(), options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  std::vector<std::string> expected;
  for (size_t k = 0; k < BLOCKS; ++k) {
    std::string got;
    EXPECT_EQ(read_into(*reader, &got, k * BLOCKSIZE + 7, 1), -EIO) << k;
    expected.push_back("block " + std::to_string(k) + " does not match the manifest");
  }
  // The first few of a burst are told one by one, the rest counted when the reader closes.
  std::vector<std::string> told = damage.taken();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(told, std::vector<std::string>(expected.begin(), expected.begin() + 3));
  EXPECT_EQ(reader->stats().damaged_blocks, BLOCKS);
}

// With a manifest the root digest is the identity: readers of one image are one image only
// when both have its manifest, and two images of one header and index are two.
TEST(manifest_reader, the_root_digest_is_the_identity) {
  std::string a = reference_image(noise(BLOCKS * BLOCKSIZE, 81), BLOCKSIZE, 6, BLOCKS);
  std::string b = reference_image(noise(BLOCKS * BLOCKSIZE, 82), BLOCKSIZE, 6, BLOCKS);
  auto open = [](const std::string& bytes, std::shared_ptr<const mivex::trusted_manifest> m) {
    mivex::random_reader_options options;
    options.readahead_threads = 0;
    options.manifest = std::move(m);
    mivex::read_at_function read_at = read_from(bytes);
    std::string problem;
    auto reader = mivex::random_reader::open(read_at, bytes.size(), options, &problem);
    EXPECT_NE(reader, nullptr) << problem;
    return reader;
  };
  std::string a_manifest = manifest_of(a);
  auto a_signed = open(a, trusted(a_manifest, true));
  auto a_unsigned = open(a, trusted(a_manifest, false));
  auto a_plain = open(a, nullptr);
  auto b_signed = open(b, trusted(manifest_of(b), true));
  auto b_plain = open(b, nullptr);
  ASSERT_TRUE(a_signed && a_unsigned && a_plain && b_signed && b_plain);

  EXPECT_TRUE(a_signed->identity().has_root);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(a_signed->identity().root), mivex::DIGEST_SIZE),
      a_manifest.substr(a_manifest.size() - 32));
  EXPECT_FALSE(a_plain->identity().has_root);
  EXPECT_TRUE(a_signed->identity() == a_unsigned->identity());
  EXPECT_TRUE(a_signed->same_image(*a_unsigned));
  // Without manifests the two images cannot be told apart by their layout.
  EXPECT_TRUE(a_plain->identity() == b_plain->identity());
  EXPECT_TRUE(a_plain->same_image(*b_plain));
  // Their roots tell them apart, and a root is never an identity without one.
  EXPECT_FALSE(a_signed->identity() == b_signed->identity());
  EXPECT_FALSE(a_signed->same_image(*b_signed));
  EXPECT_FALSE(a_signed->identity() == a_plain->identity());
  EXPECT_FALSE(a_signed->same_image(*a_plain));
  EXPECT_FALSE(a_plain->same_image(*a_signed));
}

}  // namespace
