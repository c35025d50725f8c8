#include "lib/serve/block_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace mivex {
namespace {

const char* name_of(acquire_result result) {
  switch (result) {
    case acquire_result::ready:
      return "ready";
    case acquire_result::claimed:
      return "claimed";
    case acquire_result::failed:
      return "failed";
    case acquire_result::absent:
      return "absent";
  }
  return "?";
}

// What block `block` of `owner` holds: bytes that differ from every other block's.
std::string pattern(uint64_t owner, uint64_t block, uint32_t size) {
  std::string bytes(size, static_cast<char>((owner * 131 + block * 31) % 251));
  std::string name = std::to_string(owner) + "/" + std::to_string(block);
  bytes.replace(0, std::min<size_t>(name.size(), size), name, 0, size);
  return bytes;
}

// Acquires the block as `mode` says, fills it with its pattern when claimed, and drops
// the pin. Returns what acquire said, or "wrong bytes" when the cache handed back bytes
// that are not the block's.
std::string use(block_cache& cache, uint64_t owner, uint64_t block, uint32_t size,
                acquire_mode mode = acquire_mode::fill) {
  cache_slot* slot = nullptr;
  acquire_result result = cache.acquire(owner, block, size, mode, &slot);
  if (result == acquire_result::claimed) {
    if (!cache.ensure_memory(slot)) {
      cache.publish(slot, false);
      return "no memory";
    }
    std::string bytes = pattern(owner, block, size);
    std::memcpy(slot->data.get(), bytes.data(), size);
    cache.publish(slot, true);
  }
  if (result != acquire_result::ready && result != acquire_result::claimed) {
    return name_of(result);
  }
  bool right = std::string(reinterpret_cast<const char*>(slot->data.get()), size) ==
               pattern(owner, block, size);
  cache.release(slot);
  return right ? name_of(result) : "wrong bytes";
}

// Fills the block and keeps the pin, as a reader does while it copies.
cache_slot* fill_and_pin(block_cache& cache, uint64_t owner, uint64_t block, uint32_t size) {
  cache_slot* slot = nullptr;
  EXPECT_EQ(name_of(cache.acquire(owner, block, size, acquire_mode::fill, &slot)),
            std::string("claimed"));
  EXPECT_TRUE(cache.ensure_memory(slot));
  cache.publish(slot, true);
  return slot;
}

std::vector<std::string> look_at(block_cache& cache, uint64_t owner, uint64_t blocks,
                                 uint32_t size) {
  std::vector<std::string> found;
  for (uint64_t block = 0; block < blocks; ++block) {
    found.push_back(use(cache, owner, block, size, acquire_mode::look));
  }
  return found;
}

uint64_t bytes_of_owners(const block_cache& cache, const std::vector<uint64_t>& owners) {
  uint64_t bytes = 0;
  for (uint64_t owner : owners) {
    bytes += cache.counts_of(owner).bytes_held;
  }
  return bytes;
}

struct budget_case {
  const char* name;
  uint64_t budget;
  std::vector<uint32_t> sizes;  // one owner each
};

class block_cache_budget : public testing::TestWithParam<budget_case> {};

TEST_P(block_cache_budget, owners_of_different_block_sizes_share_it) {
  const budget_case& c = GetParam();
  block_cache cache(c.budget);
  std::vector<uint64_t> owners;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    owners.push_back(cache.new_owner());
  }
  uint64_t uses = 0;
  uint64_t most_held = 0;
  for (uint64_t round = 0; round < 200; ++round) {
    for (size_t i = 0; i < owners.size(); ++i) {
      // Blocks come back often enough to be found, and a few only now and then.
      uint64_t block = (round * 7 + i * 3) % (round % 5 == 0 ? 97 : 11);
      std::string said = use(cache, owners[i], block, c.sizes[i]);
      ASSERT_TRUE(said == "claimed" || said == "ready") << said << " round " << round;
      ++uses;
      cache_counts counts = cache.counts();
      ASSERT_LE(counts.bytes_held, c.budget) << "round " << round;
      ASSERT_EQ(bytes_of_owners(cache, owners), counts.bytes_held) << "round " << round;
      most_held = std::max(most_held, counts.bytes_held);
    }
  }
  cache_counts counts = cache.counts();
  EXPECT_EQ(counts.hits + counts.misses, uses);
  EXPECT_GT(counts.hits, 0u);
  uint64_t owner_hits = 0;
  uint64_t owner_misses = 0;
  for (uint64_t owner : owners) {
    owner_hits += cache.counts_of(owner).hits;
    owner_misses += cache.counts_of(owner).misses;
  }
  EXPECT_EQ(owner_hits, counts.hits);
  EXPECT_EQ(owner_misses, counts.misses);
  // The budget is used, not only respected: no more room stays free than one block of
  // the largest size.
  uint32_t largest = *std::max_element(c.sizes.begin(), c.sizes.end());
  EXPECT_GT(most_held + largest, c.budget);
}

INSTANTIATE_TEST_SUITE_P(
    cases, block_cache_budget,
    testing::Values(budget_case{"two_sizes_one_shard", 10000, {1000, 3000}},
                    budget_case{"three_sizes_many_shards", 8u << 20, {4096, 65536, 1u << 20}},
                    budget_case{"a_large_block_among_small_ones", 96 * 1024, {65536, 4096, 512}},
                    budget_case{"one_owner", 5 * 4096, {4096}},
                    // Each one's victims, and their memory, go to the other.
                    budget_case{"two_owners_of_one_size", 8 * 4096, {4096, 4096}}),
    [](const testing::TestParamInfo<budget_case>& info) { return info.param.name; });

TEST(block_cache, the_clock_keeps_a_block_used_since_the_hand_passed) {
  // A small cache keeps all its blocks under one clock.
  const uint32_t size = 4096;
  block_cache cache(4 * size);
  uint64_t owner = cache.new_owner();
  std::vector<std::string> said;
  for (uint64_t block = 0; block < 5; ++block) {
    said.push_back(use(cache, owner, block, size));  // 4 pushes 0 out, clearing every mark
  }
  said.push_back(use(cache, owner, 1, size));  // 1 is marked again
  said.push_back(use(cache, owner, 5, size));  // so 2 goes instead
  EXPECT_EQ(said, (std::vector<std::string>{"claimed", "claimed", "claimed", "claimed", "claimed",
                                            "ready", "claimed"}));
  EXPECT_EQ(look_at(cache, owner, 6, size),
            (std::vector<std::string>{"absent", "ready", "absent", "ready", "ready", "ready"}));
  EXPECT_EQ(cache.counts().bytes_held, 4u * size);
}

// Blocks read ahead stay while the reader comes to them, though the hand passes them
// more often than the blocks the reader marks again as it uses them.
TEST(block_cache, blocks_read_ahead_outlive_blocks_already_read) {
  const uint32_t size = 4096;
  block_cache cache(4 * size);
  uint64_t owner = cache.new_owner();
  std::vector<std::string> said;
  said.push_back(use(cache, owner, 0, size));
  said.push_back(use(cache, owner, 1, size));
  said.push_back(use(cache, owner, 2, size, acquire_mode::prefetch));
  said.push_back(use(cache, owner, 3, size, acquire_mode::prefetch));
  said.push_back(use(cache, owner, 4, size));  // pushes 0 out, clearing 1's mark
  said.push_back(use(cache, owner, 1, size));  // 1 is used again
  said.push_back(use(cache, owner, 5, size));  // and still goes before 2 and 3
  EXPECT_EQ(said, (std::vector<std::string>{"claimed", "claimed", "claimed", "claimed", "claimed",
                                            "ready", "claimed"}));
  EXPECT_EQ(look_at(cache, owner, 6, size),
            (std::vector<std::string>{"absent", "absent", "ready", "ready", "ready", "ready"}));
}

TEST(block_cache, a_cache_of_blocks_read_ahead_still_makes_room) {
  const uint32_t size = 4096;
  block_cache cache(4 * size);
  uint64_t owner = cache.new_owner();
  for (uint64_t block = 0; block < 4; ++block) {
    ASSERT_EQ(use(cache, owner, block, size, acquire_mode::prefetch), "claimed");
  }
  EXPECT_EQ(use(cache, owner, 4, size), "claimed");
  EXPECT_EQ(look_at(cache, owner, 5, size),
            (std::vector<std::string>{"absent", "ready", "ready", "ready", "ready"}));
  EXPECT_EQ(cache.counts().bytes_held, 4u * size);
}

// A peek copies a ready block's bytes and is no use of it: nothing is counted, and the
// clock takes the block as it would have had nobody looked.
TEST(block_cache, a_peek_copies_a_ready_block_and_leaves_counts_and_clock_alone) {
  const uint32_t size = 4096;
  block_cache cache(4 * size);
  uint64_t owner = cache.new_owner();
  for (uint64_t block = 0; block < 5; ++block) {
    ASSERT_EQ(use(cache, owner, block, size), "claimed");  // 4 pushes 0 out, clearing every mark
  }
  cache_counts before = cache.counts();
  std::string copy(100, '\0');
  auto* out = reinterpret_cast<uint8_t*>(copy.data());
  EXPECT_TRUE(cache.peek(owner, 1, out, 10, 100));
  EXPECT_EQ(copy, pattern(owner, 1, size).substr(10, 100));
  EXPECT_TRUE(cache.peek(owner, 4, out, size - 100, 100));
  EXPECT_EQ(copy, pattern(owner, 4, size).substr(size - 100));
  std::vector<bool> found = {
      cache.peek(owner, 0, out, 0, 100),           // evicted
      cache.peek(owner, 1, out, size - 99, 100),   // past the block's end
      cache.peek(cache.new_owner(), 1, out, 0, 1)  // another owner's
  };
  EXPECT_EQ(found, (std::vector<bool>{false, false, false}));
  cache_counts after = cache.counts();
  EXPECT_EQ(after.hits, before.hits);
  EXPECT_EQ(after.misses, before.misses);
  EXPECT_EQ(after.waits, before.waits);
  EXPECT_EQ(after.prefetches, before.prefetches);
  EXPECT_EQ(after.bytes_held, before.bytes_held);
  EXPECT_EQ(cache.counts_of(owner).hits, before.hits);
  // Block 1, looked at but not marked, goes first (a use of it would have kept it).
  EXPECT_EQ(use(cache, owner, 5, size), "claimed");
  EXPECT_EQ(look_at(cache, owner, 6, size),
            (std::vector<std::string>{"absent", "absent", "ready", "ready", "ready", "ready"}));
  // Nor is a block being filled looked at.
  cache_slot* slot = nullptr;
  ASSERT_EQ(cache.acquire(owner, 7, size, acquire_mode::fill, &slot), acquire_result::claimed);
  EXPECT_FALSE(cache.peek(owner, 7, out, 0, 100));
  cache.publish(slot, false);
}

// Read-ahead further on never pushes out what it read ahead before, which the reader comes
// to first; a block already read makes way for it, and a reader's own fill still does.
TEST(block_cache, a_prefetch_never_takes_the_room_of_a_block_read_ahead) {
  const uint32_t size = 4096;
  block_cache cache(4 * size);
  uint64_t owner = cache.new_owner();
  std::vector<std::string> said;
  said.push_back(use(cache, owner, 0, size));
  for (uint64_t block = 1; block < 4; ++block) {
    said.push_back(use(cache, owner, block, size, acquire_mode::prefetch));
  }
  said.push_back(use(cache, owner, 4, size, acquire_mode::prefetch));  // takes block 0's room
  said.push_back(use(cache, owner, 5, size, acquire_mode::prefetch));  // finds none
  said.push_back(use(cache, owner, 6, size));                          // a fill makes room
  EXPECT_EQ(said, (std::vector<std::string>{"claimed", "claimed", "claimed", "claimed", "claimed",
                                            "absent", "claimed"}));
  std::vector<std::string> held = look_at(cache, owner, 7, size);
  EXPECT_EQ(held[0], "absent");
  EXPECT_EQ(held[5], "absent");
  EXPECT_EQ(held[6], "ready");
  EXPECT_EQ(std::count(held.begin(), held.end(), "ready"), 4);
}

TEST(block_cache, forgetting_an_owner_frees_its_blocks_and_no_other) {
  const uint32_t size_a = 4096;
  const uint32_t size_b = 512;
  block_cache cache(2u << 20);  // two shards
  uint64_t a = cache.new_owner();
  uint64_t b = cache.new_owner();
  EXPECT_NE(a, b);
  for (uint64_t block = 0; block < 40; ++block) {
    ASSERT_EQ(use(cache, a, block, size_a), "claimed");
    ASSERT_EQ(use(cache, b, block, size_b), "claimed");
  }
  EXPECT_EQ(cache.counts_of(a).bytes_held, 40u * size_a);
  cache.forget_owner(a);
  cache_counts of_a = cache.counts_of(a);
  EXPECT_EQ(of_a.bytes_held + of_a.hits + of_a.misses, 0u);
  EXPECT_EQ(cache.counts().bytes_held, 40u * size_b);
  EXPECT_EQ(cache.counts_of(b).bytes_held, 40u * size_b);
  EXPECT_EQ(look_at(cache, a, 40, size_a), std::vector<std::string>(40, "absent"));
  EXPECT_EQ(look_at(cache, b, 40, size_b), std::vector<std::string>(40, "ready"));
  cache.forget_owner(b);
  EXPECT_EQ(cache.counts().bytes_held, 0u);
}

TEST(block_cache, a_loading_block_is_waited_for_and_filled_once) {
  for (bool sound : {true, false}) {
    const uint32_t size = 4096;
    block_cache cache(16 * size);
    uint64_t owner = cache.new_owner();
    cache_slot* slot = nullptr;
    ASSERT_EQ(cache.acquire(owner, 7, size, acquire_mode::fill, &slot), acquire_result::claimed);
    std::string waiter_saw;
    std::string looker_saw;
    std::thread waiter([&] { waiter_saw = use(cache, owner, 7, size); });
    std::thread looker([&] { looker_saw = use(cache, owner, 7, size, acquire_mode::look); });
    // Each of them pins the loading block while it waits for it.
    while (slot->pins.load() < 3) {
      std::this_thread::yield();
    }
    ASSERT_TRUE(cache.ensure_memory(slot));
    std::string bytes = pattern(owner, 7, size);
    std::memcpy(slot->data.get(), bytes.data(), size);
    cache.publish(slot, sound);
    if (sound) {
      cache.release(slot);
    }
    waiter.join();
    looker.join();
    std::string expected = sound ? "ready" : "failed";
    EXPECT_EQ(waiter_saw, expected);
    EXPECT_EQ(looker_saw, expected);
    EXPECT_EQ(cache.counts().misses, 1u);
    EXPECT_EQ(cache.counts().hits, sound ? 2u : 0u);
    EXPECT_EQ(cache.counts().bytes_held, sound ? size : 0u);
  }
}

TEST(block_cache, a_failed_block_leaves_no_trace_and_is_claimed_again) {
  const uint32_t size = 8192;
  block_cache cache(4 * size);
  uint64_t owner = cache.new_owner();
  cache_slot* slot = nullptr;
  ASSERT_EQ(cache.acquire(owner, 3, size, acquire_mode::fill, &slot), acquire_result::claimed);
  ASSERT_TRUE(cache.ensure_memory(slot));
  EXPECT_EQ(cache.counts().bytes_held, size);
  cache.publish(slot, false);
  EXPECT_EQ(cache.counts().bytes_held, 0u);
  EXPECT_EQ(cache.counts_of(owner).bytes_held, 0u);
  EXPECT_EQ(use(cache, owner, 3, size, acquire_mode::look), "absent");
  EXPECT_EQ(use(cache, owner, 3, size), "claimed");
  EXPECT_EQ(use(cache, owner, 3, size), "ready");
  EXPECT_EQ(cache.counts().bytes_held, size);
}

TEST(block_cache, prefetch_never_waits) {
  const uint32_t size = 4096;
  block_cache cache(2 * size);
  uint64_t owner = cache.new_owner();
  cache_slot* first = fill_and_pin(cache, owner, 0, size);
  cache_slot* second = fill_and_pin(cache, owner, 1, size);
  // Every byte is pinned: a fill waits for a pin to drop, a prefetch does not.
  std::string filler_saw;
  std::atomic<bool> filler_done{false};
  std::thread filler([&] {
    filler_saw = use(cache, owner, 2, size);
    filler_done.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> said;
  for (uint64_t block : {0, 1, 3}) {
    said.push_back(use(cache, owner, block, size, acquire_mode::prefetch));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"absent", "absent", "absent"}));
  EXPECT_FALSE(filler_done.load());
  EXPECT_EQ(cache.counts().bytes_held, 2u * size);
  cache.release(first);
  filler.join();
  EXPECT_EQ(filler_saw, "claimed");
  cache.release(second);
  // With a pin gone, a prefetch takes the room of an unpinned block.
  EXPECT_EQ(use(cache, owner, 4, size, acquire_mode::prefetch), "claimed");
  EXPECT_EQ(cache.counts().bytes_held, 2u * size);
}

TEST(block_cache, a_block_as_large_as_the_budget_is_cached) {
  const uint64_t budget = 1ull << 30;
  const uint32_t big = static_cast<uint32_t>(budget);
  block_cache cache(budget);
  uint64_t small_owner = cache.new_owner();
  uint64_t big_owner = cache.new_owner();
  for (uint64_t block = 0; block < 64; ++block) {
    ASSERT_EQ(use(cache, small_owner, block, 4096), "claimed");
  }
  cache_slot* slot = nullptr;
  ASSERT_EQ(cache.acquire(big_owner, 0, big, acquire_mode::fill, &slot), acquire_result::claimed);
  ASSERT_TRUE(cache.ensure_memory(slot));
  // Marks across the block, so that its untouched pages take no memory.
  for (uint64_t at = 0; at < big; at += 64u << 20) {
    slot->data[at] = static_cast<uint8_t>(at >> 20);
  }
  slot->data[big - 1] = 0xa5;
  cache.publish(slot, true);
  cache.release(slot);
  EXPECT_EQ(cache.counts().bytes_held, budget);
  EXPECT_EQ(cache.counts_of(small_owner).bytes_held, 0u);
  EXPECT_EQ(cache.counts_of(big_owner).bytes_held, budget);
  ASSERT_EQ(cache.acquire(big_owner, 0, big, acquire_mode::look, &slot), acquire_result::ready);
  bool marks_kept = slot->data[big - 1] == 0xa5;
  for (uint64_t at = 0; at < big; at += 64u << 20) {
    marks_kept = marks_kept && slot->data[at] == static_cast<uint8_t>(at >> 20);
  }
  cache.release(slot);
  EXPECT_TRUE(marks_kept);
  EXPECT_EQ(cache.counts().hits, 1u);
  // One byte more than the budget is never held.
  std::vector<std::string> said;
  for (acquire_mode mode : {acquire_mode::fill, acquire_mode::look, acquire_mode::prefetch}) {
    said.push_back(name_of(cache.acquire(big_owner, 1, big + 1, mode, &slot)));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"failed", "absent", "absent"}));
  // A small block pushes the large one out.
  EXPECT_EQ(use(cache, small_owner, 0, 4096), "claimed");
  EXPECT_EQ(cache.counts().bytes_held, 4096u);
}

TEST(block_cache, blocks_of_the_whole_budget_are_not_starved_by_small_ones) {
  // Two fills of the whole budget, at once, while small fills keep the room busy: each
  // large one must get all the room in its turn, and the two must not share it out.
  const uint32_t budget = 256 * 1024;
  block_cache cache(budget);
  uint64_t small_owner = cache.new_owner();
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> small;
  for (int t = 0; t < 4; ++t) {
    small.emplace_back([&, t] {
      for (uint64_t i = 0; !stop.load(); ++i) {
        std::string said = use(cache, small_owner, (i * 5 + t) % 80, 4096);
        wrong += said == "claimed" || said == "ready" ? 0 : 1;
      }
    });
  }
  std::vector<std::thread> large;
  for (int t = 0; t < 2; ++t) {
    large.emplace_back([&] {
      uint64_t owner = cache.new_owner();
      for (uint64_t block = 0; block < 20; ++block) {
        std::string said = use(cache, owner, block % 3, budget);
        wrong += said == "claimed" || said == "ready" ? 0 : 1;
      }
    });
  }
  for (std::thread& t : large) {
    t.join();
  }
  stop.store(true);
  for (std::thread& t : small) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.counts().bytes_held, budget);
}

TEST(block_cache, many_threads_and_owners_at_once) {
  // Readers of three block sizes, filling, looking and prefetching, while one more reader
  // comes and goes, forgotten each time: every block handed back is its own, and the budget
  // holds.
  const uint64_t budget = 4u << 20;  // four shards
  block_cache cache(budget);
  const uint32_t sizes[] = {4096, 16384, 65536};
  uint64_t owners[3];
  for (uint64_t& owner : owners) {
    owner = cache.new_owner();
  }
  std::atomic<int> wrong{0};
  std::atomic<bool> over_budget{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 1500; ++i) {
        size_t which = (i + t) % 3;
        acquire_mode mode = i % 7 == 0   ? acquire_mode::prefetch
                            : i % 5 == 0 ? acquire_mode::look
                                         : acquire_mode::fill;
        std::string said = use(cache, owners[which], (i * 13 + t) % 40, sizes[which], mode);
        wrong += said == "wrong bytes" || said == "no memory" ? 1 : 0;
        over_budget = over_budget || cache.counts().bytes_held > budget;
      }
    });
  }
  std::atomic<int> kept_after_forgetting{0};
  std::thread passing([&] {
    for (int round = 0; round < 30; ++round) {
      uint64_t owner = cache.new_owner();
      for (uint64_t block = 0; block < 30; ++block) {
        std::string said = use(cache, owner, block, 65536);
        wrong += said == "claimed" || said == "ready" ? 0 : 1;
      }
      cache.forget_owner(owner);
      kept_after_forgetting += cache.counts_of(owner).bytes_held > 0 ? 1 : 0;
    }
  });
  passing.join();
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(kept_after_forgetting.load(), 0);
  EXPECT_FALSE(over_budget.load());
  EXPECT_EQ(bytes_of_owners(cache, {owners[0], owners[1], owners[2]}), cache.counts().bytes_held);
}

}  // namespace
}  // namespace mivex
