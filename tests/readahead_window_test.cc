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

}  // namespace
}  // namespace mivex
