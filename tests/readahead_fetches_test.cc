#include "lib/serve/readahead_fetches.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace mivex {
namespace {

// The bytes of a request: byte i of the image is i % 251.
std::unique_ptr<uint8_t[]> image_bytes(uint64_t start, uint64_t length) {
  std::unique_ptr<uint8_t[]> bytes(new uint8_t[length]);
  for (uint64_t i = 0; i < length; ++i) {
    bytes[i] = static_cast<uint8_t>((start + i) % 251);
  }
  return bytes;
}

std::vector<uint8_t> image_vector(uint64_t start, uint64_t length) {
  std::unique_ptr<uint8_t[]> bytes = image_bytes(start, length);
  return std::vector<uint8_t>(bytes.get(), bytes.get() + length);
}

// Blocks of 100 bytes of streams each: block k's stream is at 1000 + 100 k.
constexpr uint64_t STREAM = 100;
uint64_t start_of(uint64_t block) {
  return 1000 + STREAM * block;
}

TEST(readahead_fetches, a_block_fetched_apart_is_copied_out_once) {
  readahead_fetches fetches;
  fetches.configure(1000);
  ASSERT_TRUE(fetches.begin(0, 4, start_of(0), 4 * STREAM));
  fetches.land(0, image_bytes(start_of(0), 4 * STREAM), 4 * STREAM);
  std::vector<uint8_t> got;
  ASSERT_TRUE(fetches.take(2, start_of(2), STREAM, &got));
  EXPECT_EQ(got, image_vector(start_of(2), STREAM));
  EXPECT_FALSE(fetches.take(2, start_of(2), STREAM, &got)) << "taken already";
  EXPECT_FALSE(fetches.take(4, start_of(4), STREAM, &got)) << "in no request";
  // Once each of its blocks is taken, the request gives its room back.
  EXPECT_EQ(fetches.free_bytes(), 600u);
  for (uint64_t block : {0, 1, 3}) {
    ASSERT_TRUE(fetches.take(block, start_of(block), STREAM, &got));
    EXPECT_EQ(got, image_vector(start_of(block), STREAM));
  }
  EXPECT_EQ(fetches.free_bytes(), 1000u);
}

TEST(readahead_fetches, requests_stay_within_their_room_and_never_overlap) {
  readahead_fetches fetches;
  fetches.configure(1000);
  EXPECT_TRUE(fetches.begin(0, 6, start_of(0), 6 * STREAM));
  EXPECT_FALSE(fetches.begin(6, 11, start_of(6), 5 * STREAM)) << "past the room";
  EXPECT_TRUE(fetches.begin(6, 10, start_of(6), 4 * STREAM));
  EXPECT_EQ(fetches.free_bytes(), 0u);
  fetches.configure(2000);
  EXPECT_FALSE(fetches.begin(5, 7, start_of(5), 2 * STREAM)) << "blocks held already";
  EXPECT_FALSE(fetches.begin(8, 8, start_of(8), 0)) << "no block";
  // The runs no request holds.
  EXPECT_EQ(fetches.free_run(0, 20), std::make_pair(uint64_t{10}, uint64_t{20}));
  EXPECT_EQ(fetches.free_run(3, 8), std::make_pair(uint64_t{8}, uint64_t{8}));
  EXPECT_TRUE(fetches.begin(14, 16, start_of(14), 2 * STREAM));
  EXPECT_EQ(fetches.free_run(0, 20), std::make_pair(uint64_t{10}, uint64_t{14}));
  EXPECT_EQ(fetches.free_run(15, 20), std::make_pair(uint64_t{16}, uint64_t{20}));
}

// A reader that comes to a block whose bytes are on their way waits for them, and one
// whose request fails goes on to fetch the block itself.
TEST(readahead_fetches, a_take_waits_for_the_bytes_on_their_way) {
  readahead_fetches fetches;
  fetches.configure(1000);
  ASSERT_TRUE(fetches.begin(0, 4, start_of(0), 4 * STREAM));
  ASSERT_TRUE(fetches.begin(4, 8, start_of(4), 4 * STREAM));
  std::vector<uint8_t> waited;
  bool taken = false;
  std::thread reader([&] { taken = fetches.take(1, start_of(1), STREAM, &waited); });
  bool failed_taken = true;
  std::vector<uint8_t> unused;
  std::thread other([&] { failed_taken = fetches.take(5, start_of(5), STREAM, &unused); });
  fetches.land(4, nullptr, 0);
  fetches.land(0, image_bytes(start_of(0), 4 * STREAM), 4 * STREAM);
  reader.join();
  other.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(waited, image_vector(start_of(1), STREAM));
  EXPECT_FALSE(failed_taken);
  EXPECT_EQ(fetches.free_bytes(), 600u) << "the failed request's room is given back";
  // Bytes that come short are a failed request too.
  ASSERT_TRUE(fetches.begin(4, 8, start_of(4), 4 * STREAM));
  fetches.land(4, image_bytes(start_of(4), 3 * STREAM), 3 * STREAM);
  EXPECT_FALSE(fetches.take(5, start_of(5), STREAM, &unused));
  EXPECT_EQ(fetches.free_bytes(), 600u);
}

TEST(readahead_fetches, requests_a_stream_went_past_are_dropped) {
  readahead_fetches fetches;
  fetches.configure(1000);
  ASSERT_TRUE(fetches.begin(0, 2, start_of(0), 2 * STREAM));
  ASSERT_TRUE(fetches.begin(2, 4, start_of(2), 2 * STREAM));
  ASSERT_TRUE(fetches.begin(4, 6, start_of(4), 2 * STREAM));
  fetches.land(0, image_bytes(start_of(0), 2 * STREAM), 2 * STREAM);
  fetches.land(4, image_bytes(start_of(4), 2 * STREAM), 2 * STREAM);
  // Blocks 0 and 1 are behind block 4: dropped. Blocks 2 and 3 are on their way, and
  // 4 and 5 ahead: kept.
  fetches.drop_stale(4);
  EXPECT_EQ(fetches.free_bytes(), 600u);
  std::vector<uint8_t> got;
  EXPECT_FALSE(fetches.take(1, start_of(1), STREAM, &got));
  EXPECT_TRUE(fetches.take(5, start_of(5), STREAM, &got));
  EXPECT_EQ(got, image_vector(start_of(5), STREAM));
}

// A reader that gets a block from the cache (or its zero stream, or the store) never
// takes it from its request: passing it gives the request's room back all the same,
// whether its bytes came or are still on their way.
TEST(readahead_fetches, blocks_served_elsewhere_give_their_room_back) {
  readahead_fetches fetches;
  fetches.configure(600);
  ASSERT_TRUE(fetches.begin(0, 4, start_of(0), 4 * STREAM));
  ASSERT_TRUE(fetches.begin(4, 6, start_of(4), 2 * STREAM));
  fetches.land(0, image_bytes(start_of(0), 4 * STREAM), 4 * STREAM);
  std::vector<uint8_t> got;
  for (uint64_t block : {0, 1, 3}) {
    ASSERT_TRUE(fetches.take(block, start_of(block), STREAM, &got));
  }
  EXPECT_EQ(fetches.free_bytes(), 0u) << "block 2 still held";
  fetches.pass(2);
  fetches.pass(2);
  EXPECT_EQ(fetches.free_bytes(), 400u);
  EXPECT_FALSE(fetches.take(2, start_of(2), STREAM, &got));
  // A request on its way: once its blocks are passed, the bytes that come are let go.
  fetches.pass(4);
  EXPECT_EQ(fetches.free_bytes(), 400u);
  fetches.pass(5);
  EXPECT_EQ(fetches.free_bytes(), 600u);
  fetches.land(4, image_bytes(start_of(4), 2 * STREAM), 2 * STREAM);
  EXPECT_FALSE(fetches.take(5, start_of(5), STREAM, &got));
  EXPECT_EQ(fetches.free_bytes(), 600u);
  // Fetching goes on in the room given back.
  EXPECT_TRUE(fetches.begin(6, 12, start_of(6), 6 * STREAM));
}

// A room full of requests a stream has gone past, partly taken: dropping them lets
// fetching go on, and the requests ahead of the stream stay, their bytes whole.
TEST(readahead_fetches, a_full_room_of_stale_requests_is_given_back) {
  readahead_fetches fetches;
  fetches.configure(800);
  for (uint64_t first : {0, 2, 4, 6}) {
    ASSERT_TRUE(fetches.begin(first, first + 2, start_of(first), 2 * STREAM));
    fetches.land(first, image_bytes(start_of(first), 2 * STREAM), 2 * STREAM);
  }
  std::vector<uint8_t> got;
  ASSERT_TRUE(fetches.take(0, start_of(0), STREAM, &got));
  ASSERT_TRUE(fetches.take(2, start_of(2), STREAM, &got));
  EXPECT_FALSE(fetches.begin(8, 10, start_of(8), 2 * STREAM)) << "the room is full";
  fetches.drop_stale(6);
  EXPECT_EQ(fetches.free_bytes(), 600u);
  EXPECT_TRUE(fetches.begin(8, 10, start_of(8), 2 * STREAM));
  ASSERT_TRUE(fetches.take(7, start_of(7), STREAM, &got));
  EXPECT_EQ(got, image_vector(start_of(7), STREAM));
  EXPECT_FALSE(fetches.take(3, start_of(3), STREAM, &got)) << "dropped";
}

// A reader going away fails what is on its way, waking its waiters, and begins no more.
TEST(readahead_fetches, closing_wakes_the_waiters_of_requests_never_made) {
  readahead_fetches fetches;
  fetches.configure(1000);
  ASSERT_TRUE(fetches.begin(0, 4, start_of(0), 4 * STREAM));
  bool taken = true;
  std::vector<uint8_t> got;
  std::thread waiter([&] { taken = fetches.take(2, start_of(2), STREAM, &got); });
  fetches.close();
  waiter.join();
  EXPECT_FALSE(taken);
  EXPECT_EQ(fetches.free_bytes(), 1000u);
  EXPECT_FALSE(fetches.begin(4, 8, start_of(4), 4 * STREAM));
}

TEST(readahead_fetches, without_room_nothing_is_fetched_apart) {
  readahead_fetches fetches;
  EXPECT_EQ(fetches.room(), 0u);
  EXPECT_FALSE(fetches.begin(0, 1, start_of(0), STREAM));
  std::vector<uint8_t> got;
  EXPECT_FALSE(fetches.take(0, start_of(0), STREAM, &got));
}

}  // namespace
}  // namespace mivex
