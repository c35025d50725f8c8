// A bounded cache of inflated blocks, shared by any number of threads.
//
// The cache is a fixed number of slots of one block each, split into shards by block
// number, each shard with its own lock and a handful of slots, so that threads reading
// different blocks seldom meet on a lock. A slot's memory is taken the first time the
// slot is used and then kept, so a warm cache allocates nothing.
//
// A thread that misses a block claims a slot for it and fills it outside the lock;
// another thread that wants the same block meanwhile waits for it rather than filling
// it again. A slot is pinned while a thread copies from it or fills it, and only an
// unpinned slot is ever handed to another block. Eviction is the clock algorithm,
// within each shard.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace mivex {

enum class slot_state : uint8_t {
  empty,    // holds no block
  loading,  // claimed by one thread, which is filling it
  ready,    // holds the block's sound inflated bytes
};

struct cache_slot {
  uint64_t block = UINT64_MAX;
  uint32_t shard = 0;
  slot_state state = slot_state::empty;
  bool referenced = false;  // used since the clock hand last passed
  std::atomic<uint32_t> pins{0};
  std::unique_ptr<uint8_t[]> data;  // the block's bytes, once the slot has been used
};

enum class acquire_mode {
  fill,      // find the block, or claim a slot for it, waiting for one if need be
  look,      // find the block, waiting while another thread fills it, but claim nothing
  prefetch,  // claim a slot for a block that is not there; never wait
};

enum class acquire_result {
  ready,    // the block's bytes are in the slot, which is pinned
  claimed,  // the slot is pinned and loading: fill it, then publish it
  failed,   // the thread that filled it failed; nothing is pinned
  absent,   // look: the block is not there; prefetch: it is there or on its way, or no
            // slot is free
};

struct cache_counts {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t bytes_held = 0;  // memory taken by slots' blocks
};

class block_cache {
 public:
  // Holds up to `slot_count` blocks (at least one) of `blocksize` bytes.
  block_cache(uint32_t blocksize, uint64_t slot_count);
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;

  // Finds `block` or claims a slot for it, as `mode` says.
  acquire_result acquire(uint64_t block, acquire_mode mode, cache_slot** slot);

  // Gives a claimed slot its memory when it has none yet. Returns false when there is
  // no memory for it; publish the slot as failed then.
  bool ensure_memory(cache_slot* slot);

  // Ends the loading of a claimed slot. Sound bytes become the block's, and the
  // claimer keeps its pin, to copy from the slot before it releases it; otherwise the
  // slot is emptied again and the pin goes.
  void publish(cache_slot* slot, bool sound);

  // Drops a pin taken by acquire.
  void release(cache_slot* slot);

  cache_counts counts() const;

 private:
  struct alignas(64) shard {
    std::mutex lock;
    std::condition_variable changed;  // a slot finished loading or lost its last pin
    std::atomic<uint32_t> waiters{0};
    size_t first = 0;  // its slots in slots_
    size_t count = 0;
    size_t hand = 0;
    uint64_t hits = 0;
    uint64_t misses = 0;
  };

  shard& shard_of(uint64_t block) { return shards_[block % shard_count_]; }
  cache_slot* find(shard& s, uint64_t block);
  cache_slot* victim(shard& s);
  void wake(shard& s);

  uint32_t blocksize_;
  size_t shard_count_;
  std::unique_ptr<shard[]> shards_;
  std::unique_ptr<cache_slot[]> slots_;
  std::atomic<uint64_t> bytes_held_{0};
};

}  // namespace mivex
