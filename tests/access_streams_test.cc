#include "lib/serve/access_streams.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace mivex {
namespace {

struct noted {
  bool stream;
  block_range ahead;
};

noted note(access_streams& streams, uint64_t first, uint64_t last, uint64_t window = 16,
           uint64_t step = 1) {
  noted n{};
  n.stream = streams.note(first, last, window, step, &n.ahead);
  return n;
}

// The same block read again and again, as a random reader or a copy of one block does, goes
// no further than the first read: no stream, nothing read ahead.
TEST(access_streams, reads_of_one_block_again_and_again_are_no_stream) {
  access_streams streams;
  streams.configure(1000);
  for (int i = 0; i < 20; ++i) {
    noted n = note(streams, 7, 7);
    EXPECT_FALSE(n.stream) << "read " << i;
    EXPECT_EQ(n.ahead.end, n.ahead.first) << "read " << i;
  }
  // The same range of several blocks again and again, likewise.
  for (int i = 0; i < 20; ++i) {
    noted n = note(streams, 400, 403);
    EXPECT_FALSE(n.stream) << "read " << i;
    EXPECT_EQ(n.ahead.end, n.ahead.first) << "read " << i;
  }
}

// Reads of a block each that go on from the last make a stream at the second that does,
// and the window beyond the read is asked for.
TEST(access_streams, reads_that_go_on_make_a_stream) {
  access_streams streams;
  streams.configure(1000);
  EXPECT_FALSE(note(streams, 7, 7).stream);
  EXPECT_FALSE(note(streams, 7, 7).stream);  // again: still nothing
  EXPECT_FALSE(note(streams, 8, 8).stream);  // the first that goes on
  noted n = note(streams, 9, 9);
  EXPECT_TRUE(n.stream);
  EXPECT_EQ(n.ahead.first, 10u);
  EXPECT_EQ(n.ahead.end, 26u);
  // Within the stream, a read of a block already read asks for nothing more.
  n = note(streams, 9, 9);
  EXPECT_TRUE(n.stream);
  EXPECT_EQ(n.ahead.end, n.ahead.first);
}

// Which pairs of reads make a stream at the second: only one of several blocks that
// starts where the first ended, or in its last block, and goes past it. After most of
// the others, a third read that starts where the second ended makes one (of a block
// after the same block twice, it is the first to go on).
TEST(access_streams, a_stream_at_its_second_read) {
  struct pair_case {
    uint64_t first_a, last_a, first_b, last_b;
    bool stream_at_second;
    bool stream_at_third;  // a third read that starts where the second ended
  };
  const pair_case cases[] = {
      {0, 15, 16, 31, true, true},   // whole blocks, one after the other
      {0, 15, 15, 30, true, true},   // unaligned: starts in the first's last block
      {6, 7, 8, 9, true, true},      // two blocks each
      {0, 0, 1, 2, true, true},      // after a read of one block
      {7, 7, 8, 8, false, true},     // one block each: random reads may fall so
      {0, 15, 16, 16, false, true},  // a read of one block after a long one
      {7, 7, 7, 7, false, false},    // the same block again
      {0, 15, 0, 15, false, true},   // the same range again
      {0, 15, 10, 15, false, true},  // within the first, going no further
      {0, 15, 17, 32, false, true},  // a block left out: near, but not adjacent
      {16, 31, 0, 15, false, true},  // just behind
      {0, 15, 40, 55, false, true},  // further than a read's length: another stream
  };
  for (const pair_case& c : cases) {
    access_streams streams;
    streams.configure(1000);
    std::string name = std::to_string(c.first_a) + "-" + std::to_string(c.last_a) + ", " +
                       std::to_string(c.first_b) + "-" + std::to_string(c.last_b);
    EXPECT_FALSE(note(streams, c.first_a, c.last_a).stream) << name;
    noted second = note(streams, c.first_b, c.last_b);
    EXPECT_EQ(second.stream, c.stream_at_second) << name;
    uint64_t span = c.last_b - c.first_b + 1;
    EXPECT_EQ(second.ahead.end > second.ahead.first, c.stream_at_second) << name;
    if (c.stream_at_second) {
      EXPECT_EQ(second.ahead.first, c.first_b + 1) << name;
      EXPECT_EQ(second.ahead.end, c.last_b + 1 + 16) << name;
    }
    noted third = note(streams, c.last_b + 1, c.last_b + span);
    EXPECT_EQ(third.stream, c.stream_at_third) << name;
  }
}

// Random reads of a block each (a filesystem's pages through a loop device), in pairs of
// neighbours, and longer ones a little apart, make no stream, however many.
TEST(access_streams, random_reads_in_pairs_make_no_stream) {
  access_streams streams;
  streams.configure(100000);
  uint64_t state = 12345;
  for (int i = 0; i < 200; ++i) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    // Pairs far apart: no two fall next to one another by chance.
    uint64_t block = (state >> 33) % 1000 * 100;
    std::string name = "pair " + std::to_string(i) + " at block " + std::to_string(block);
    const block_range reads[] = {{block, block}, {block + 1, block + 1}};
    const block_range longer[] = {{block, block + 1}, {block + 4, block + 5}};
    for (const block_range& r : i % 2 == 0 ? reads : longer) {
      noted n = note(streams, r.first, r.end);
      EXPECT_FALSE(n.stream) << name;
      EXPECT_EQ(n.ahead.end, n.ahead.first) << name;
    }
  }
}

// A mount's kernel has many reads in flight, which come out of order: a read several
// reads behind the stream's last, or beyond it, is still of the stream.
TEST(access_streams, reads_out_of_order_stay_in_their_stream) {
  access_streams streams;
  streams.configure(1000);
  note(streams, 0, 3);
  note(streams, 4, 7);
  EXPECT_TRUE(note(streams, 8, 11, 64, 4).stream);
  EXPECT_TRUE(note(streams, 28, 31, 64, 4).stream);  // five reads beyond
  EXPECT_TRUE(note(streams, 12, 15, 64, 4).stream);  // four behind
  // A read far away is another stream.
  EXPECT_FALSE(note(streams, 500, 503, 64, 4).stream);
  // Before a stream is seen, a read a few lengths on is no part of it: random reads
  // that fall near one another make no stream.
  EXPECT_FALSE(note(streams, 512, 515, 64, 4).stream);
  EXPECT_FALSE(note(streams, 524, 527, 64, 4).stream);
  EXPECT_FALSE(note(streams, 536, 539, 64, 4).stream);
}

// Streams fetched apart: from the end of the read to `blocks` beyond it, once `step` are
// wanted, never more than `room` at once; what could not be fetched is asked again.
TEST(access_streams, fetching_apart_runs_ahead_within_its_room) {
  access_streams streams;
  streams.configure(1000);
  stream_reach reach{100, 10, 1000};
  block_range ahead;
  block_range far;
  EXPECT_FALSE(streams.note(0, 0, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(far.end, far.first);
  EXPECT_TRUE(streams.note(1, 2, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{2}, uint64_t{103}));
  // Five blocks on: fewer than a step more are wanted.
  EXPECT_TRUE(streams.note(3, 7, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(far.end, far.first);
  EXPECT_TRUE(streams.note(8, 12, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{103}, uint64_t{113}));
  // Only 4 of those could be fetched: the next read asks for the rest again, and room
  // for 20 more blocks bounds it.
  streams.fetched_only_to(far, 107);
  reach.room = 20;
  EXPECT_TRUE(streams.note(13, 30, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{107}, uint64_t{127}));
  // The end of the image ends it, though fewer than a step are left.
  reach.room = 1000;
  EXPECT_TRUE(streams.note(31, 995, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{127}, uint64_t{1000}));
}

// Reads served at once by other threads may ask for more beyond a range whose room ran
// out before its end: what it left out is asked for again all the same, from where the
// room ran out, rather than fetched by read-ahead a job at a time.
TEST(access_streams, what_a_range_left_out_is_asked_for_again_after_later_ranges) {
  access_streams streams;
  streams.configure(1000);
  stream_reach reach{100, 10, 1000};
  block_range ahead;
  block_range first_far;
  block_range later_far;
  EXPECT_FALSE(streams.note(0, 1, 16, 1, &ahead, &reach, &first_far));
  EXPECT_TRUE(streams.note(2, 3, 16, 1, &ahead, &reach, &first_far));
  EXPECT_EQ(std::make_pair(first_far.first, first_far.end),
            std::make_pair(uint64_t{3}, uint64_t{104}));
  // Another thread's read, before the first range's room ran out.
  EXPECT_TRUE(streams.note(4, 20, 16, 1, &ahead, &reach, &later_far));
  EXPECT_EQ(std::make_pair(later_far.first, later_far.end),
            std::make_pair(uint64_t{104}, uint64_t{121}));
  // Only blocks to 50 of the first could be fetched.
  streams.fetched_only_to(first_far, 50);
  block_range far;
  EXPECT_TRUE(streams.note(21, 30, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{50}, uint64_t{131}));
  // Likewise the later range's, though it is not the last asked for either; and a range
  // the reads have gone past moves nothing back.
  streams.fetched_only_to(later_far, 110);
  EXPECT_TRUE(streams.note(31, 40, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{110}, uint64_t{141}));
  streams.fetched_only_to(block_range{10, 35}, 12);
  EXPECT_TRUE(streams.note(41, 60, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{141}, uint64_t{161}));
}

}  // namespace
}  // namespace mivex
