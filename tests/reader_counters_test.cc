// Tests of the random reader's counters: where the blocks that reads wanted came from, the
// bytes and calls it fetched (compared with what its source was asked for), the streams it
// refused, and the histogram that its fetch times go into.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/serve/fetch_meter.h"
#include "lib/serve/random_reader.h"
#include "lib/trust/manifest.h"
#include "lib/trust/trusted_manifest.h"
#include "support/read_counters.h"
#include "support/reference_image.h"

using namespace testing_support;

namespace {

const uint32_t BLOCKSIZE = 4096;
const size_t BLOCKS = 12;

// An image in memory that counts what it is asked for.
struct counting_source {
  explicit counting_source(const std::string& bytes) : bytes(bytes) {}

  mivex::read_at_function reader() {
    return [this](uint8_t* buffer, size_t length, uint64_t offset) -> int64_t {
      calls.fetch_add(1);
      if (offset >= bytes.size()) {
        return 0;
      }
      size_t n = static_cast<size_t>(std::min<uint64_t>(length, bytes.size() - offset));
      std::memcpy(buffer, bytes.data() + offset, n);
      given.fetch_add(n);
      return static_cast<int64_t>(n);
    };
  }

  const std::string& bytes;
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> given{0};
};

// Blocks of noise: every stream is longer than any zero block's, so that no block is
// answered as zeros, and none is inflated at open.
zlib_image noise_image(const std::vector<size_t>& spoilt = {}) {
  return make_zlib_image(noise(BLOCKS * BLOCKSIZE, 7), BLOCKSIZE, 6, BLOCKS + 1, spoilt);
}

uint64_t stream_length(const zlib_image& image, size_t block) {
  return image.entry(block + 1) - image.entry(block);
}

// Reads `length` bytes at `offset`; returns what read returned.
int64_t read_at(mivex::random_reader& reader, uint64_t offset, size_t length,
                const mivex::read_at_function* source = nullptr) {
  std::string buffer(length, '\0');
  return reader.read(reinterpret_cast<uint8_t*>(buffer.data()), length, offset, source);
}

// The counters that a read changes, apart from times and the cache's own. The reader has
// no count of blocks from memory apart from its hits, which are those.
read_counters counts_of(const mivex::random_reader& reader) {
  mivex::random_reader_stats stats = reader.stats();
  EXPECT_EQ(stats.blocks_from_disk, 0u);
  EXPECT_EQ(stats.blocks_from_seed, 0u);
  EXPECT_EQ(stats.disk_blocks_held, 0u);
  read_counters got;
  got.hits = stats.read_hits;
  got.misses = stats.read_misses;
  got.from_source = stats.blocks_from_source;
  got.bytes_fetched = stats.bytes_fetched;
  got.fetches = stats.fetches;
  got.refused_mismatched = stats.refused_mismatched;
  got.refused_damaged = stats.refused_damaged;
  got.damaged_blocks = stats.damaged_blocks;
  return got;
}

// The manifest of `image`, made by lib/trust's maker, with the digest of block `wrong`
// (when below BLOCKS) that of other bytes.
std::shared_ptr<const mivex::trusted_manifest> manifest_of(const zlib_image& image, size_t wrong) {
  mivex::manifest_maker maker;
  uint8_t digest[mivex::DIGEST_SIZE];
  const auto* bytes = reinterpret_cast<const uint8_t*>(image.bytes.data());
  EXPECT_TRUE(mivex::sha256(bytes, 136 + 4 * (BLOCKS + 1), digest));
  maker.set_layout_digest(digest);
  for (size_t k = 0; k < BLOCKS; ++k) {
    EXPECT_TRUE(
        mivex::sha256(bytes + image.entry(k), stream_length(image, k) - (k == wrong), digest));
    EXPECT_EQ(maker.add_block_digest(digest), "");
  }
  std::vector<uint8_t> made;
  EXPECT_EQ(maker.finish(image.bytes.size(), BLOCKSIZE, BLOCKS, &made), "");
  auto loaded = std::make_shared<mivex::trusted_manifest>();
  EXPECT_EQ(mivex::load_manifest(made.data(), made.size(), nullptr, nullptr, loaded.get()), "");
  return loaded;
}

class reader_counters : public testing::TestWithParam<uint64_t> {
 protected:
  // A reader with the cache size of the test's parameter (0: none), and no read-ahead.
  std::unique_ptr<mivex::random_reader> open(
      const zlib_image& image, counting_source* source,
      std::shared_ptr<const mivex::trusted_manifest> manifest = nullptr) {
    mivex::random_reader_options options;
    options.cache_bytes = GetParam();
    options.readahead_threads = 0;
    options.manifest = std::move(manifest);
    std::string problem;
    auto reader =
        mivex::random_reader::open(source->reader(), image.bytes.size(), options, &problem);
    EXPECT_NE(reader, nullptr) << problem;
    return reader;
  }
  bool cached() const { return GetParam() > 0; }
};

TEST_P(reader_counters, a_cold_read_misses_and_fetches_each_block_and_a_warm_one_hits) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  auto reader = open(image, &source);
  ASSERT_NE(reader, nullptr);
  // At open: the header and the index, and no block.
  read_counters wanted;
  wanted.bytes_fetched = source.given.load();
  wanted.fetches = source.calls.load();
  EXPECT_EQ(wanted.bytes_fetched, 136 + 4 * (BLOCKS + 1));
  expect_counters(counts_of(*reader), wanted, "at open");

  // A read within each of three blocks apart, then one across two blocks.
  const std::vector<size_t> single = {1, 4, 7};
  for (size_t block : single) {
    EXPECT_EQ(read_at(*reader, block * BLOCKSIZE + 100, 200), 200);
  }
  EXPECT_EQ(read_at(*reader, 10 * BLOCKSIZE - 50, 100), 100);
  uint64_t streams = 0;
  for (size_t block : {1, 4, 7, 9, 10}) {
    streams += stream_length(image, block);
  }
  wanted.misses = 5;
  wanted.from_source = 5;
  wanted.bytes_fetched += streams;
  wanted.fetches += 5;
  expect_counters(counts_of(*reader), wanted, "cold");
  EXPECT_EQ(wanted.bytes_fetched, source.given.load());
  EXPECT_EQ(wanted.fetches, source.calls.load());

  // The same blocks again: from memory, or fetched again without a cache.
  for (size_t block : single) {
    EXPECT_EQ(read_at(*reader, block * BLOCKSIZE + 1000, 10), 10);
  }
  EXPECT_EQ(read_at(*reader, 10 * BLOCKSIZE - 50, 100), 100);
  if (cached()) {
    wanted.hits = 5;
  } else {
    wanted.misses += 5;
    wanted.from_source += 5;
    wanted.bytes_fetched += streams;
    wanted.fetches += 5;
  }
  expect_counters(counts_of(*reader), wanted, "warm");
  EXPECT_EQ(wanted.bytes_fetched, source.given.load());
}

TEST_P(reader_counters, a_clients_own_source_is_counted_with_the_readers) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  auto reader = open(image, &source);
  ASSERT_NE(reader, nullptr);
  counting_source client(image.bytes);
  mivex::read_at_function client_read = client.reader();
  uint64_t at_open = source.given.load();
  EXPECT_EQ(read_at(*reader, 3 * BLOCKSIZE, 10, &client_read), 10);
  EXPECT_EQ(read_at(*reader, 6 * BLOCKSIZE, 10), 10);
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(client.given.load(), stream_length(image, 3));
  EXPECT_EQ(stats.bytes_fetched, at_open + stream_length(image, 3) + stream_length(image, 6));
  EXPECT_EQ(stats.fetches, source.calls.load() + client.calls.load());
  EXPECT_EQ(stats.blocks_from_source, 2u);
}

TEST_P(reader_counters, times_are_kept_once_blocks_are_fetched) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  auto reader = open(image, &source);
  ASSERT_NE(reader, nullptr);
  for (size_t block = 0; block < BLOCKS; ++block) {
    EXPECT_EQ(read_at(*reader, block * BLOCKSIZE, 1), 1);
  }
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_GT(stats.fetch_median_ns, 0u);
  EXPECT_GE(stats.fetch_p99_ns, stats.fetch_median_ns);
}

TEST_P(reader_counters, a_stream_the_manifest_refuses_counts_twice_and_its_block_once) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  auto reader = open(image, &source, manifest_of(image, 5));
  ASSERT_NE(reader, nullptr);
  read_counters wanted = counts_of(*reader);
  EXPECT_EQ(read_at(*reader, 5 * BLOCKSIZE + 10, 10), -EIO);
  // Fetched and refused twice, then damaged; later reads fail without fetching it.
  wanted.misses = 1;
  wanted.refused_mismatched = 2;
  wanted.damaged_blocks = 1;
  wanted.bytes_fetched += 2 * stream_length(image, 5);
  wanted.fetches += 2;
  expect_counters(counts_of(*reader), wanted, "refused");
  EXPECT_EQ(read_at(*reader, 5 * BLOCKSIZE, 10), -EIO);
  expect_counters(counts_of(*reader), wanted, "refused again");
  // The others match and are served.
  EXPECT_EQ(read_at(*reader, 4 * BLOCKSIZE, 10), 10);
  wanted.misses += 1;
  wanted.from_source += 1;
  wanted.bytes_fetched += stream_length(image, 4);
  wanted.fetches += 1;
  expect_counters(counts_of(*reader), wanted, "sound");
}

TEST_P(reader_counters, a_damaged_stream_counts_twice_and_its_block_once) {
  zlib_image image = noise_image({8});
  counting_source source(image.bytes);
  auto reader = open(image, &source);
  ASSERT_NE(reader, nullptr);
  read_counters wanted = counts_of(*reader);
  EXPECT_EQ(read_at(*reader, 8 * BLOCKSIZE, 100), -EIO);
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(stats.refused_damaged, 2u);
  EXPECT_EQ(stats.refused_mismatched, 0u);
  EXPECT_EQ(stats.damaged_blocks, 1u);
  EXPECT_EQ(stats.blocks_from_source, 0u);
  EXPECT_EQ(stats.read_misses, 1u);
  EXPECT_EQ(stats.bytes_fetched, wanted.bytes_fetched + 2 * stream_length(image, 8));
  EXPECT_EQ(stats.fetches, wanted.fetches + 2);
  EXPECT_EQ(stats.bytes_fetched, source.given.load());
}

// A peek gives the bytes of blocks in memory and nothing else, and counts nothing: no hit,
// no fetch. Without a cache there is nothing to look at.
TEST_P(reader_counters, a_peek_gives_cached_bytes_and_counts_nothing) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  auto reader = open(image, &source);
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(read_at(*reader, 2 * BLOCKSIZE + 5, 10), 10);
  EXPECT_EQ(read_at(*reader, 3 * BLOCKSIZE + 5, 10), 10);
  read_counters wanted = counts_of(*reader);
  uint64_t calls = source.calls.load();
  std::string bytes(2 * BLOCKSIZE, '\0');
  auto* out = reinterpret_cast<uint8_t*>(bytes.data());
  // Across both blocks, and within one.
  EXPECT_EQ(reader->peek(out, 2 * BLOCKSIZE, 2 * BLOCKSIZE), cached());
  if (cached()) {
    EXPECT_EQ(bytes, image.data.substr(2 * BLOCKSIZE, 2 * BLOCKSIZE));
  }
  EXPECT_EQ(reader->peek(out, 100, 3 * BLOCKSIZE + 1000), cached());
  std::vector<bool> found = {
      reader->peek(out, 100, 4 * BLOCKSIZE),              // never read
      reader->peek(out, 2 * BLOCKSIZE, 3 * BLOCKSIZE),    // half of it never read
      reader->peek(out, 100, BLOCKS * BLOCKSIZE - 50),    // past the end
      reader->peek(out, 1, uint64_t{BLOCKS} * BLOCKSIZE)  // at the end
  };
  EXPECT_EQ(found, (std::vector<bool>{false, false, false, false}));
  expect_counters(counts_of(*reader), wanted, "after peeks");
  EXPECT_EQ(source.calls.load(), calls);
}

INSTANTIATE_TEST_SUITE_P(cached_and_not, reader_counters, testing::Values(1u << 20, 0u));

// With read-ahead, a cold read of several blocks fetches each once, whichever thread does,
// and each of them is a miss of the read or, when read-ahead was done first, a hit.
TEST(reader_counters_with_readahead, a_long_cold_read_fetches_each_of_its_blocks_once) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  mivex::random_reader_options options;
  options.readahead_threads = 4;
  std::string problem;
  auto reader = mivex::random_reader::open(source.reader(), image.bytes.size(), options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  uint64_t at_open = reader->stats().bytes_fetched;
  EXPECT_EQ(read_at(*reader, 2 * BLOCKSIZE + 1, 6 * BLOCKSIZE - 2), 6 * BLOCKSIZE - 2);
  mivex::random_reader_stats stats = reader->stats();
  uint64_t streams = 0;
  for (size_t block = 2; block < 8; ++block) {
    streams += stream_length(image, block);
  }
  EXPECT_EQ(stats.read_hits + stats.read_misses, 6u);
  EXPECT_GE(stats.read_misses, 1u);
  EXPECT_EQ(stats.blocks_from_source, 6u);
  EXPECT_EQ(stats.bytes_fetched - at_open, streams);
  EXPECT_EQ(stats.bytes_fetched, source.given.load());
}

// Peeks are no reads to the noticing of sequential ones: a read of a block, peeks of it and
// a read of the next would, as reads, show a stream and start read-ahead of the blocks
// after them.
TEST(reader_counters_with_readahead, peeks_start_no_read_ahead) {
  zlib_image image = noise_image();
  counting_source source(image.bytes);
  mivex::random_reader_options options;
  options.readahead_threads = 2;
  std::string problem;
  auto reader = mivex::random_reader::open(source.reader(), image.bytes.size(), options, &problem);
  ASSERT_NE(reader, nullptr) << problem;
  EXPECT_EQ(read_at(*reader, 3 * BLOCKSIZE + 10, 10), 10);
  std::string bytes(BLOCKSIZE, '\0');
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(reader->peek(reinterpret_cast<uint8_t*>(bytes.data()), BLOCKSIZE, 3 * BLOCKSIZE));
  }
  EXPECT_EQ(read_at(*reader, 4 * BLOCKSIZE + 10, 10), 10);
  // What read-ahead there were would have started by now; nothing lets a test see that it
  // never will, but a wait long beside a pool thread's start catches it where it does.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  mivex::random_reader_stats stats = reader->stats();
  EXPECT_EQ(stats.blocks_from_source, 2u);
  EXPECT_EQ(stats.read_misses, 2u);
  EXPECT_EQ(stats.read_hits, 0u);
  EXPECT_EQ(stats.cache_misses, 2u);
}

// --- The histogram of fetch times ---------------------------------------------------------

TEST(latency_histogram, every_value_falls_in_a_bucket_a_sixteenth_of_it_wide_at_most) {
  std::vector<uint64_t> values = {0, 1, 7, 8, 9, 15, 16, 17, 1000, 4095, 4096, 50000000};
  for (int bit = 0; bit < 64; ++bit) {
    uint64_t power = uint64_t{1} << bit;
    values.insert(values.end(), {power - 1, power, power + 1, power + power / 3});
  }
  values.push_back(UINT64_MAX);
  for (uint64_t value : values) {
    size_t bucket = mivex::latency_histogram::bucket_of(value);
    ASSERT_LT(bucket, mivex::latency_histogram::BUCKETS) << value;
    uint64_t low = mivex::latency_histogram::bucket_low(bucket);
    uint64_t width = mivex::latency_histogram::bucket_width(bucket);
    EXPECT_LE(low, value) << value;
    EXPECT_LE(value - low, width - 1) << value;
    EXPECT_LE(width, std::max<uint64_t>(1, low / 8)) << value;
  }
}

TEST(latency_histogram, percentiles_are_the_middle_of_the_bucket_of_their_rank) {
  mivex::latency_histogram empty;
  EXPECT_EQ(empty.percentile(0.5), 0u);
  EXPECT_EQ(empty.percentile(0.99), 0u);

  mivex::latency_histogram ramp;
  for (uint64_t value = 1; value <= 100; ++value) {
    ramp.note(value);
  }
  // 50 lies in [48, 52), 99 in [96, 104), 1 alone in its bucket.
  EXPECT_EQ(ramp.percentile(0.5), 50u);
  EXPECT_EQ(ramp.percentile(0.99), 100u);
  EXPECT_EQ(ramp.percentile(0.0), 1u);

  // A slow tail of one in a hundred is the 99th percentile only once it is more than that.
  mivex::latency_histogram tail;
  for (int i = 0; i < 99; ++i) {
    tail.note(1000000);
  }
  tail.note(3000000000);
  EXPECT_EQ(tail.percentile(0.5), 1015808u);  // [983040, 1048576)
  EXPECT_EQ(tail.percentile(0.99), 1015808u);
  tail.note(3000000000);
  EXPECT_EQ(tail.percentile(0.99), 3087007744u);  // [2952790016, 3221225472)
}

TEST(latency_histogram, threads_noting_at_once_lose_nothing) {
  mivex::latency_histogram histogram;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&histogram, t] {
      for (int i = 0; i < 10000; ++i) {
        histogram.note(t < 4 ? 100 : 1000000);
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Exactly half are 100: the 50th percentile is theirs, the next value the others'.
  EXPECT_EQ(histogram.percentile(0.5), 100u);
  EXPECT_EQ(histogram.percentile(0.50001), 1015808u);
}

}  // namespace
