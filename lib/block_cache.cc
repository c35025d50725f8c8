#include "lib/block_cache.h"

#include <algorithm>
#include <new>

namespace mivex {

namespace {

// Shards hold about this many slots each: few enough that a linear search through a
// shard costs less than a hash, and enough shards that threads spread over them.
constexpr uint64_t SLOTS_PER_SHARD = 16;
constexpr uint64_t MAX_SHARDS = 4096;

}  // namespace

block_cache::block_cache(uint32_t blocksize, uint64_t slot_count) : blocksize_(blocksize) {
  slot_count = std::max<uint64_t>(slot_count, 1);
  shard_count_ =
      static_cast<size_t>(std::clamp<uint64_t>(slot_count / SLOTS_PER_SHARD, 1, MAX_SHARDS));
  shards_ = std::make_unique<shard[]>(shard_count_);
  slots_ = std::make_unique<cache_slot[]>(slot_count);
  size_t next = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    shard& s = shards_[i];
    s.first = next;
    s.count =
        static_cast<size_t>(slot_count / shard_count_ + (i < slot_count % shard_count_ ? 1 : 0));
    for (size_t j = 0; j < s.count; ++j) {
      slots_[next + j].shard = static_cast<uint32_t>(i);
    }
    next += s.count;
  }
}

cache_slot* block_cache::find(shard& s, uint64_t block) {
  for (size_t i = 0; i < s.count; ++i) {
    cache_slot& slot = slots_[s.first + i];
    if (slot.block == block) {
      return &slot;
    }
  }
  return nullptr;
}

cache_slot* block_cache::victim(shard& s) {
  // Two turns of the hand: the first may only clear the referenced marks.
  for (size_t step = 0; step < 2 * s.count; ++step) {
    cache_slot& slot = slots_[s.first + s.hand];
    s.hand = s.hand + 1 == s.count ? 0 : s.hand + 1;
    if (slot.pins.load() != 0) {
      continue;
    }
    if (slot.state == slot_state::ready && slot.referenced) {
      slot.referenced = false;
      continue;
    }
    return &slot;
  }
  return nullptr;
}

acquire_result block_cache::acquire(uint64_t block, acquire_mode mode, cache_slot** out) {
  bool prefetch = mode == acquire_mode::prefetch;
  shard& s = shard_of(block);
  std::unique_lock<std::mutex> guard(s.lock);
  for (;;) {
    cache_slot* found = find(s, block);
    if (found != nullptr && found->state == slot_state::ready) {
      if (prefetch) {
        return acquire_result::absent;
      }
      found->pins.fetch_add(1);
      found->referenced = true;
      ++s.hits;
      *out = found;
      return acquire_result::ready;
    }
    if (found != nullptr) {
      // Another thread is inflating it: wait for that rather than inflate it twice. The
      // pin keeps the slot from going to another block meanwhile.
      if (prefetch) {
        return acquire_result::absent;
      }
      found->pins.fetch_add(1);
      s.waiters.fetch_add(1);
      s.changed.wait(guard, [&] { return found->state != slot_state::loading; });
      s.waiters.fetch_sub(1);
      if (found->state == slot_state::ready && found->block == block) {
        found->referenced = true;
        ++s.hits;
        *out = found;
        return acquire_result::ready;
      }
      found->pins.fetch_sub(1);
      wake(s);
      return acquire_result::failed;
    }
    if (mode == acquire_mode::look) {
      return acquire_result::absent;
    }
    cache_slot* slot = victim(s);
    if (slot == nullptr) {
      if (prefetch) {
        return acquire_result::absent;
      }
      // Every slot of the shard is pinned. The count of waiters goes up before the
      // second look, so that a thread dropping a pin meanwhile sees it and wakes us.
      s.waiters.fetch_add(1);
      slot = victim(s);
      if (slot == nullptr) {
        s.changed.wait(guard);
        s.waiters.fetch_sub(1);
        continue;
      }
      s.waiters.fetch_sub(1);
    }
    slot->block = block;
    slot->state = slot_state::loading;
    slot->referenced = true;
    slot->pins.store(1);
    ++s.misses;
    *out = slot;
    return acquire_result::claimed;
  }
}

bool block_cache::ensure_memory(cache_slot* slot) {
  if (!slot->data) {
    slot->data.reset(new (std::nothrow) uint8_t[blocksize_]);
    if (!slot->data) {
      return false;
    }
    bytes_held_.fetch_add(blocksize_, std::memory_order_relaxed);
  }
  return true;
}

void block_cache::publish(cache_slot* slot, bool sound) {
  shard& s = shards_[slot->shard];
  std::lock_guard<std::mutex> guard(s.lock);
  slot->state = sound ? slot_state::ready : slot_state::empty;
  if (!sound) {
    slot->block = UINT64_MAX;
    slot->referenced = false;
    slot->pins.fetch_sub(1);
  }
  if (s.waiters.load() > 0) {
    s.changed.notify_all();
  }
}

void block_cache::release(cache_slot* slot) {
  shard& s = shards_[slot->shard];
  slot->pins.fetch_sub(1);
  if (s.waiters.load() > 0) {
    std::lock_guard<std::mutex> guard(s.lock);
    s.changed.notify_all();
  }
}

void block_cache::wake(shard& s) {
  if (s.waiters.load() > 0) {
    s.changed.notify_all();
  }
}

cache_counts block_cache::counts() const {
  cache_counts counts;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard<std::mutex> guard(shards_[i].lock);
    counts.hits += shards_[i].hits;
    counts.misses += shards_[i].misses;
  }
  counts.bytes_held = bytes_held_.load(std::memory_order_relaxed);
  return counts;
}

}  // namespace mivex
