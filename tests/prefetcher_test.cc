/*
 * Checks which block ranges a prefetcher asks a reader to fill and how far ahead of the reads, and
 * that a trace survives being written and parsed. Traces are built from plain block lists, so an
 * entry's index in the list is the position the expected jobs name. The planning test calls plan
 * directly; the running ones start a prefetcher on a fake reader and poll the ranges it has noted,
 * which are reached only under the fake's lock.
 */
#include "lib/serve/prefetcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "lib/trust/trace.h"

namespace {

using mivex::block_trace;
using mivex::prefetcher;

// Each entry's time is its index, so {4, 0, 99} gives (4, 0), (0, 1) and (99, 2), the pairs the
// format test looks for.
block_trace trace_of(const std::vector<uint32_t>& blocks, uint32_t block_count) {
  block_trace trace;
  trace.blocksize = 65536;
  trace.block_count = block_count;
  uint64_t time = 0;
  for (uint32_t block : blocks) {
    trace.entries.push_back({block, time++});
  }
  return trace;
}

struct plan_case {
  std::vector<uint32_t> blocks;
  // Each job is first block, end (exclusive) and position: blocks 2, 3, 4 from trace index 3 on
  // make {2, 5, 3}.
  std::vector<prefetcher::job> jobs;
};

std::vector<uint32_t> counting(uint32_t from, uint32_t to) {
  std::vector<uint32_t> blocks;
  for (uint32_t block = from; block < to; ++block) {
    blocks.push_back(block);
  }
  return blocks;
}

// Blocks adjacent in the image that follow one another in the trace are one job, of 64
// blocks at most; anything else starts a new one, at its place in the trace.
TEST(prefetcher_plan, joins_adjacent_blocks_that_follow_one_another_in_the_trace) {
  const plan_case cases[] = {
      {{}, {}},
      {{7}, {{7, 8, 0}}},
      {{5, 6, 7, 2, 3, 4, 9, 20, 21}, {{5, 8, 0}, {2, 5, 3}, {9, 10, 6}, {20, 22, 7}}},
      // Adjacent, but in the other order: each its own request.
      {{3, 2, 1}, {{3, 4, 0}, {2, 3, 1}, {1, 2, 2}}},
      {counting(0, 130), {{0, 64, 0}, {64, 128, 64}, {128, 130, 128}}},
  };
  for (const plan_case& c : cases) {
    std::vector<prefetcher::job> jobs = prefetcher::plan(trace_of(c.blocks, 200));
    ASSERT_EQ(jobs.size(), c.jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
      EXPECT_EQ(jobs[k].first, c.jobs[k].first) << k;
      EXPECT_EQ(jobs[k].end, c.jobs[k].end) << k;
      EXPECT_EQ(jobs[k].position, c.jobs[k].position) << k;
    }
  }
}

// A reader that only notes what it is asked to fill.
class filling_reader final : public mivex::random_reader {
 public:
  uint32_t blocksize() const override { return 65536; }
  uint32_t block_count() const override { return 100; }
  uint64_t size() const override { return 65536ull * 100; }
  int64_t read(uint8_t*, size_t, uint64_t, const mivex::read_at_function*,
               mivex::block_checks*) override {
    return -5;
  }
  bool peek(uint8_t*, size_t, uint64_t) override { return false; }
  int is_zero_block(uint64_t, const mivex::read_at_function*) override { return 0; }
  // Returns at once, so it is the lead, not a slow fill, that holds a job back.
  void fill_ahead(uint64_t first, uint64_t end) override {
    std::lock_guard<std::mutex> held(lock);
    filled.emplace_back(first, end);
  }
  bool keep_ahead(uint64_t first, uint64_t end) override {
    std::lock_guard<std::mutex> held(lock);
    kept.emplace_back(first, end);
    return true;
  }
  mivex::random_reader_stats stats() const override { return {}; }
  const mivex::image_identity& identity() const override { return identity_; }
  std::string check_same(const mivex::read_at_function&, uint64_t) const override { return ""; }
  bool same_image(const mivex::random_reader&) const override { return true; }
  bool changed() const override { return false; }

  std::vector<std::pair<uint64_t, uint64_t>> taken() {
    std::lock_guard<std::mutex> held(lock);
    return filled;
  }
  std::vector<std::pair<uint64_t, uint64_t>> stored() {
    std::lock_guard<std::mutex> held(lock);
    return kept;
  }

 private:
  std::mutex lock;
  std::vector<std::pair<uint64_t, uint64_t>> filled;
  std::vector<std::pair<uint64_t, uint64_t>> kept;
  mivex::image_identity identity_;
};

template <typename Test>
bool wait_for(Test done) {
  // Polls for 30 seconds at most (3000 waits of 10 ms) and asks once more at the end, so `done`
  // may run many times and must not change anything.
  for (int k = 0; k < 3000 && !done(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

// With room for 3 blocks ahead, the first job (3 blocks) is fetched at once and the next
// waits until the reads reach the trace's third block; reads of blocks not in the trace
// move nothing.
TEST(prefetcher, stays_within_its_lead_of_the_reads_in_the_trace) {
  // Declared before the prefetcher, which uses it through a pointer, so that it is destroyed after
  // it.
  filling_reader reader;
  prefetcher fetching(&reader, trace_of({0, 1, 2, 10, 11, 12, 50}, 100), 4, 3);
  ASSERT_TRUE(fetching.start());
  using fills = std::vector<std::pair<uint64_t, uint64_t>>;
  ASSERT_TRUE(wait_for([&] { return !reader.taken().empty(); }));
  fetching.note_read(30, 40);
  // That nothing happens cannot be polled for, so a wrong fetch gets 100 ms to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(reader.taken(), (fills{{0, 3}}));
  // Block 1 is entry 1, which brings the job at position 3 within the lead, while the one at
  // position 6 stays beyond it. Each step lets one job go, so the exact order of the fills can be
  // compared.
  fetching.note_read(1, 2);
  ASSERT_TRUE(wait_for([&] { return reader.taken().size() == 2; }));
  EXPECT_EQ(reader.taken(), (fills{{0, 3}, {10, 13}}));
  fetching.note_read(11, 13);
  ASSERT_TRUE(wait_for([&] { return reader.taken().size() == 3; }));
  EXPECT_EQ(reader.taken(), (fills{{0, 3}, {10, 13}, {50, 51}}));
  EXPECT_EQ(fetching.stats().done, 3u);
  fetching.stop();
}

TEST(prefetcher, stop_ends_jobs_that_wait_for_the_reads) {
  filling_reader reader;
  prefetcher fetching(&reader, trace_of({0, 5, 9}, 100), 2, 1);
  ASSERT_TRUE(fetching.start());
  ASSERT_TRUE(wait_for([&] { return !reader.taken().empty(); }));
  // No read is noted, so with a lead of 1 the jobs at positions 1 and 2 are still waiting here;
  // stop must end them without a fill.
  fetching.stop();
  EXPECT_EQ(reader.taken().size(), 1u);
}

// What format_trace writes, parse_trace reads back field for field.
TEST(trace_format, a_trace_reads_back_as_it_was_written) {
  block_trace trace = trace_of({4, 0, 99}, 100);
  trace.file_size = 123456;
  trace.index_digest = 0x0123456789abcdefull;
  // The first byte of this digest and the last byte of the root are set, so the text checks below
  // pin where each digest begins or ends.
  trace.header_digest[0] = 0xfe;
  trace.has_root = true;
  trace.root[31] = 0x7a;
  std::string text = mivex::format_trace(trace);
  EXPECT_NE(text.find("\nimage 123456 fe"), std::string::npos) << text;
  EXPECT_NE(text.find(" 0123456789abcdef\nroot "), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("7a\nblocks 65536 100\n4 0\n0 1\n99 2\nend 3\n")) << text;
  block_trace read;
  ASSERT_EQ(mivex::parse_trace(text, &read), "");
  EXPECT_EQ(mivex::format_trace(read), text);
  EXPECT_EQ(mivex::check_trace_image(read, trace), "");
  // Changed only after `read` was parsed, so the root is the one difference left to report.
  trace.root[0] = 1;
  EXPECT_EQ(mivex::check_trace_image(read, trace),
            "it was recorded from another image: its root digest is not the manifest's");
}

}  // namespace
