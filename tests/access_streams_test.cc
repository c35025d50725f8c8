#include "lib/serve/access_streams.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// Reads that go on from the last make a stream at the second that does, and the window
// beyond the read is asked for.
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
  EXPECT_FALSE(streams.note(1, 1, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(far.end, far.first);
  EXPECT_TRUE(streams.note(2, 2, 16, 1, &ahead, &reach, &far));
  EXPECT_EQ(std::make_pair(far.first, far.end), std::make_pair(uint64_t{3}, uint64_t{103}));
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

}  // namespace
}  // namespace mivex
