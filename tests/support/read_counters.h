// The counters of a reader that reads change, as a test expects them: read from the reader
// itself, or from the stats file a mount shows.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace testing_support {

struct read_counters {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t from_memory = 0;
  uint64_t from_source = 0;
  uint64_t bytes_fetched = 0;
  uint64_t fetches = 0;
  uint64_t refused_mismatched = 0;
  uint64_t refused_damaged = 0;
  uint64_t damaged_blocks = 0;
};

// Every counter compared, each failure naming `when`.
inline void expect_counters(const read_counters& got, const read_counters& wanted,
                            const std::string& when) {
  EXPECT_EQ(got.hits, wanted.hits) << when;
  EXPECT_EQ(got.misses, wanted.misses) << when;
  EXPECT_EQ(got.from_memory, wanted.from_memory) << when;
  EXPECT_EQ(got.from_source, wanted.from_source) << when;
  EXPECT_EQ(got.bytes_fetched, wanted.bytes_fetched) << when;
  EXPECT_EQ(got.fetches, wanted.fetches) << when;
  EXPECT_EQ(got.refused_mismatched, wanted.refused_mismatched) << when;
  EXPECT_EQ(got.refused_damaged, wanted.refused_damaged) << when;
  EXPECT_EQ(got.damaged_blocks, wanted.damaged_blocks) << when;
}

}  // namespace testing_support
