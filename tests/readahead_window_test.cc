#include "lib/serve/readahead_window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mivex {
namespace {

// A source whose reads take `delay_ns` plus `per_byte_ns` for each byte, read in jobs of
// the sizes given in turn, and blocks that take `inflate_ns` each to inflate.
struct window_case {
  std::string name;
  double delay_ns;
  double per_byte_ns;
  uint64_t inflate_ns;
  std::vector<uint64_t> read_sizes;
  uint64_t job_blocks;
  uint64_t window_blocks;
};

class window_learning : public testing::TestWithParam<window_case> {};

// 64 blocks ahead at the least, 256 at the most, on 8 threads, streams of 32 KiB.
TEST_P(window_learning, sizes_jobs_and_window_to_the_source) {
  const window_case& c = GetParam();
  readahead_window window;
  window.configure(64, 256, 8, 32768);
  EXPECT_EQ(window.job_blocks(), 1u);
  EXPECT_EQ(window.window_blocks(), 8u) << "before any timing";
  for (int round = 0; round < 50; ++round) {
    for (uint64_t size : c.read_sizes) {
      window.note_fetch(size, static_cast<uint64_t>(c.delay_ns + c.per_byte_ns * size));
      window.note_inflate(c.inflate_ns);
    }
  }
  EXPECT_EQ(window.job_blocks(), c.job_blocks);
  EXPECT_EQ(window.window_blocks(), c.window_blocks);
}

const std::vector<uint64_t> MIXED_SIZES = {16384, 32768, 65536, 131072, 40000};

INSTANTIATE_TEST_SUITE_P(
    sources, window_learning,
    testing::Values(
        // A page-cached file: 10 us a read, 0.1 ns a byte; the threads are busy inflating.
        window_case{"local_file", 10e3, 0.1, 150000, MIXED_SIZES, 1, 64},
        // A server 1 ms away on a fast link: 2 ms / (150 us + 32768 x 1 ns) = 10.9.
        window_case{"near_server", 1e6, 1, 150000, MIXED_SIZES, 11, 88},
        // 50 ms away: as many blocks as the deepest window shares out to the threads.
        window_case{"far_server", 50e6, 1, 150000, MIXED_SIZES, 32, 256},
        // A slow link without delay gains nothing from longer jobs: its bytes take the
        // time, and they take it whatever the jobs.
        window_case{"slow_link", 100e3, 100, 150000, MIXED_SIZES, 1, 64},
        // Reads all of one size show no time per byte: all of it counts as delay,
        // 2 x (1 ms + 65536 x 1 ns) / 150 us = 14.2.
        window_case{"one_read_size", 1e6, 1, 150000, {65536}, 15, 120}),
    [](const testing::TestParamInfo<window_case>& info) { return info.param.name; });

TEST(readahead_window, follows_a_source_that_changes) {
  readahead_window window;
  window.configure(64, 256, 8, 32768);
  auto feed = [&](double delay_ns) {
    for (int round = 0; round < 40; ++round) {
      for (uint64_t size : MIXED_SIZES) {
        window.note_fetch(size, static_cast<uint64_t>(delay_ns + size));
        window.note_inflate(150000);
      }
    }
  };
  feed(50e6);
  EXPECT_EQ(window.job_blocks(), 32u);
  feed(10e3);
  EXPECT_EQ(window.job_blocks(), 1u);
  EXPECT_EQ(window.window_blocks(), 64u);
}

TEST(readahead_window, stays_within_a_small_cache) {
  readahead_window window;
  // Room for 12 blocks ahead, fewer than the threads twice over.
  window.configure(64, 12, 8, 32768);
  EXPECT_EQ(window.window_blocks(), 8u);
  for (int round = 0; round < 40; ++round) {
    window.note_fetch(65536, 50000000);
    window.note_inflate(150000);
  }
  EXPECT_EQ(window.job_blocks(), 1u);
  EXPECT_EQ(window.window_blocks(), 12u);
}

// What the source gave lately, its round trip and the room for fetched streams, and the
// plan that follows: the bytes fetched ahead, the requests in flight and their size.
struct plan_case {
  std::string name;
  double rate;  // bytes a second
  uint64_t delay_ns;
  uint64_t room_bytes;
  unsigned max_requests;
  uint64_t window_bytes;
  unsigned requests;
  uint64_t request_bytes;
};

class fetch_planning : public testing::TestWithParam<plan_case> {};

TEST_P(fetch_planning, sizes_the_window_from_the_bandwidth_delay_product) {
  const plan_case& c = GetParam();
  fetch_plan plan = plan_fetches(c.rate, c.delay_ns, c.room_bytes, c.max_requests);
  EXPECT_EQ(plan.window_bytes, c.window_bytes);
  EXPECT_EQ(plan.requests, c.requests);
  EXPECT_EQ(plan.request_bytes, c.request_bytes);
}

constexpr uint64_t MIB = 1 << 20;

INSTANTIATE_TEST_SUITE_P(
    links, fetch_planning,
    testing::Values(
        // A source 1 ms away is near: the inflating jobs keep up with it.
        plan_case{"near", 500e6, 1000000, 32 * MIB, 16, 0, 0, 0},
        // Before the first rate is known, half the room, in requests of 1 MiB.
        plan_case{"far_rate_unknown", 0, 50000000, 32 * MIB, 16, 16 * MIB, 16, MIB},
        // 100 MB/s over 50 ms: 4 x 5 MB, the rate's twice the bandwidth-delay product.
        plan_case{"far_100_mb_a_second", 100e6, 50000000, 32 * MIB, 16, 20000000, 16, 1250000},
        // 1 GB/s over 50 ms would want 200 MB: the room bounds it.
        plan_case{"far_fast_link", 1e9, 50000000, 32 * MIB, 16, 32 * MIB, 16, 2 * MIB},
        // A slow link: the window stays at half the room, which a pause cannot shrink.
        plan_case{"far_slow_link", 1e6, 50000000, 32 * MIB, 16, 16 * MIB, 16, MIB},
        // 10 ms away at 600 MB/s: 24 MB.
        plan_case{"ten_ms", 600e6, 10000000, 32 * MIB, 16, 24000000, 16, 1500000},
        // The room of a small cache (-c 8M): 4 MiB, half of it at first, 2 requests.
        plan_case{"small_room", 0, 50000000, 4 * MIB, 16, 2 * MIB, 2, MIB},
        // A large cache (-c 256M) and a fast link: 128 MiB in 16 requests of 8 MiB.
        plan_case{"large_room", 2e9, 50000000, 128 * MIB, 16, 128 * MIB, 16, 8 * MIB},
        // Fewer requests allowed: each is larger.
        plan_case{"few_requests", 1e9, 50000000, 32 * MIB, 4, 32 * MIB, 4, 8 * MIB},
        // No room for a request, or no request allowed: nothing is fetched apart.
        plan_case{"no_room", 1e9, 50000000, MIB - 1, 16, 0, 0, 0},
        plan_case{"no_requests", 1e9, 50000000, 32 * MIB, 0, 0, 0, 0}),
    [](const testing::TestParamInfo<plan_case>& info) { return info.param.name; });

}  // namespace
}  // namespace mivex
