// A cache of inflated blocks under one byte budget, shared by any number of readers and
// threads.
//
// Each reader names its blocks with an owner number of its own (new_owner), so readers of
// images with different block sizes share one cache: an entry is (owner, block) and holds
// that owner's block size. The entries are split into shards by a hash of their key, each
// shard with its own lock, its own table and its own clock ring, so that threads reading
// different blocks seldom meet on a lock.
//
// Eviction is a clock per shard, but blocks read ahead and not yet asked for are passed
// over on its first turn, their marks kept: while the cache turns over, the hand would
// otherwise clear their marks before the reader comes to them, and take them before the
// blocks the reader has just used, which it marks again as it reads them. A prefetch
// never takes the room of such a block at all: what is read ahead further would push out
// what the reader comes to first.
//
// A thread that misses a block claims an entry for it and fills it outside the lock;
// another thread that wants the same block meanwhile waits for it rather than filling it
// again. An entry is pinned while a thread copies from it or fills it, and only an unpinned
// entry is ever evicted or handed to another block.
//
// The budget. Room for a block is reserved, in one global count, before its entry is
// claimed, and given back when the entry is evicted, fails, or its owner is forgotten;
// its memory is taken when it is filled (ensure_memory) and freed when it is evicted or its
// owner forgotten. (Whether freed memory goes back to the system is the C library's affair:
// glibc keeps blocks below its mmap threshold in its heap until malloc_trim.) A victim of
// the same size hands its memory straight to the next block. The count never passes the
// budget, pinned and loading entries included: there is no overshoot. What waits instead is a
// fill that finds no room: it evicts unpinned entries (the clock of its own shard first,
// then the other shards in turn) and, when every byte is pinned, waits for pins to drop.
// Only one thread at a time gathers room while waiting, keeping what it has evicted, and
// the others queue behind it, so that a block as large as the whole budget is not starved
// by small ones, and two large ones never hold half the room each. A prefetch never
// waits: it takes free room or an unpinned entry, or nothing.
//
// Not counted in the budget: about a hundred bytes of bookkeeping per entry, and the
// shards' tables (8 bytes per entry).
//
// For every wait to end, a thread holds no pin while it acquires in fill or look mode: pins
// are held only while a block is copied or filled. A prefetch, which never waits, may be
// asked for while the thread fills other blocks it claimed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace mivex {

enum class slot_state : uint8_t {
  empty,    // holds no block
  loading,  // claimed by one thread, which is filling it
  ready,    // holds the block's sound inflated bytes
};

struct cache_slot {
  uint64_t owner = 0;
  uint64_t block = UINT64_MAX;
  uint32_t size = 0;  // the owner's block size: room reserved for it while it is in a shard
  uint32_t shard = 0;
  slot_state state = slot_state::empty;
  bool referenced = false;  // used since the clock hand last passed
  bool unread = false;      // read ahead, and not yet asked for
  std::atomic<uint32_t> pins{0};
  std::unique_ptr<uint8_t[]> data;  // the block's `size` bytes, once ensure_memory took them
  // The shard's links: its table's chain, and its clock ring.
  cache_slot* chain = nullptr;
  cache_slot* ring_prev = nullptr;
  cache_slot* ring_next = nullptr;
};

enum class acquire_mode {
  fill,      // find the block, or claim an entry for it, waiting for room if need be
  look,      // find the block, waiting while another thread fills it, but claim nothing
  prefetch,  // claim an entry for a block that is not there; never wait
};

enum class acquire_result {
  ready,    // the block's bytes are in the slot, which is pinned
  claimed,  // the slot is pinned and loading: fill it, then publish it
  failed,   // the thread that filled it failed, or there is no memory for an entry;
            // nothing is pinned
  absent,   // look: the block is not there; prefetch: it is there or on its way, or there
            // is no room without waiting
};

struct cache_counts {
  uint64_t hits = 0;        // blocks found ready, at once or once another thread filled them
  uint64_t misses = 0;      // entries claimed to be filled, by prefetch too
  uint64_t waits = 0;       // of the hits, those that waited while another thread filled it
  uint64_t prefetches = 0;  // of the misses, those claimed by prefetch
  uint64_t bytes_held = 0;  // room taken by entries, filled or being filled, and by fills
                            // gathering it
};

class block_cache {
 public:
  // Holds at most `budget_bytes` of inflated blocks, of all owners together.
  explicit block_cache(uint64_t budget_bytes);
  ~block_cache();  // nothing is pinned
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  uint64_t budget() const { return budget_; }

  // Names one reader's blocks; never the same number twice, and never 0.
  uint64_t new_owner();

  // Frees every block of `owner`, which holds no pin and asks for no block any more.
  void forget_owner(uint64_t owner);

  // Finds block `block` of `owner`, or claims an entry for it, as `mode` says. `size` is
  // the owner's block size; a block larger than the budget is never held (fill: failed).
  acquire_result acquire(uint64_t owner, uint64_t block, uint32_t size, acquire_mode mode,
                         cache_slot** slot);

  // Gives a claimed slot its memory when it has none yet. Returns false when there is no
  // memory for it; publish the slot as failed then.
  bool ensure_memory(cache_slot* slot);

  // Ends the loading of a claimed slot. Sound bytes become the block's, and the claimer
  // keeps its pin, to copy from the slot before it releases it; otherwise the entry is
  // dropped, its room given back, and the pin goes.
  void publish(cache_slot* slot, bool sound);

  // Drops a pin taken by acquire (or kept by publish).
  void release(cache_slot* slot);

  // Copies bytes [from, from + length) of block `block` of `owner` into `out` when the
  // block is ready in the cache, and returns whether it did. A quiet look: it counts no
  // hit, leaves the entry's marks for the clock as they were, and never waits or claims.
  bool peek(uint64_t owner, uint64_t block, uint8_t* out, size_t from, size_t length);

  // Whether block `block` of `owner` is ready in the cache or being filled: a quiet look,
  // as peek's, that pins nothing. What it says may change at once; it plans, never promises.
  bool holds(uint64_t owner, uint64_t block);

  cache_counts counts() const;                   // over all owners
  cache_counts counts_of(uint64_t owner) const;  // of one owner

 private:
  static constexpr size_t MAX_SHARDS = 64;

  struct alignas(64) shard {
    mutable std::mutex lock;
    std::condition_variable changed;  // an entry finished loading
    std::atomic<uint32_t> waiters{0};
    std::unique_ptr<cache_slot*[]> table;  // chains of entries, by hash
    size_t table_size = 0;                 // a power of two
    size_t count = 0;                      // entries in the table and in the ring
    cache_slot* hand = nullptr;            // the clock's hand; null when the ring is empty
    cache_counts uses;                     // of all owners; its bytes_held is not kept
    std::unordered_map<uint64_t, cache_counts> owners;  // the same counts, by owner
    uint64_t last_owner = 0;
    cache_counts* last_counts = nullptr;  // of last_owner, in `owners`
  };

  static cache_slot* find(const shard& s, uint64_t hash, uint64_t owner, uint64_t block);
  static void link(shard& s, uint64_t hash, cache_slot* slot);
  static void unlink(shard& s, cache_slot* slot);
  static void grow_table(shard& s);
  // The entry the clock gives up next; with `spare_unread` (for a prefetch) never a block
  // read ahead and not yet asked for.
  static cache_slot* victim(shard& s, bool spare_unread);
  // What an acquire came to, for the counts.
  enum class cache_use { none, hit, waited_hit, miss, prefetch_miss };
  static void count_use(cache_counts& counts, cache_use use);
  static void count_owner(shard& s, uint64_t owner, int64_t bytes, cache_use use);

  cache_slot* claim(shard& s, uint64_t hash, uint64_t owner, uint64_t block, uint32_t size,
                    bool prefetch);
  void start_loading(shard& s, uint64_t hash, cache_slot* slot, uint64_t owner, uint64_t block,
                     bool prefetch);
  cache_slot* reuse_victim(shard& s, uint64_t hash, uint64_t owner, uint64_t block, uint32_t size,
                           bool prefetch);
  acquire_result wait_for_loading(shard& s, std::unique_lock<std::mutex>& guard, cache_slot* found,
                                  uint64_t owner, cache_slot** out);
  bool take_free(uint64_t size);
  uint64_t take_free_part(uint64_t want);
  void give_back(uint64_t bytes);
  uint64_t evict_one(size_t home, bool spare_unread);
  bool reserve(uint64_t size, size_t home, bool may_wait);
  void wait_for_room(uint64_t seen);
  uint64_t room_generation();
  void wake_room();
  static void drop_pin_of_dropped(cache_slot* slot);

  uint64_t budget_;
  size_t shard_count_;
  // In the object itself, so that a cache is one allocation, which a caller can make
  // without exceptions (new (std::nothrow)).
  shard shards_[MAX_SHARDS];
  std::atomic<uint64_t> held_{0};  // room reserved, by entries and by fills gathering it
  std::atomic<uint64_t> next_owner_{1};
  std::atomic<size_t> evict_cursor_{0};  // where the search of other shards starts

  // The turn of the one fill that gathers room while it waits.
  std::mutex turn_;
  std::atomic<bool> turn_taken_{false};
  std::mutex room_lock_;
  std::condition_variable room_changed_;  // a pin dropped, or room was given back
  std::atomic<uint32_t> room_waiters_{0};
  uint64_t room_generation_ = 0;  // under room_lock_
};

}  // namespace mivex
