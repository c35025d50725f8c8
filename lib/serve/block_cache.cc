#include "lib/serve/block_cache.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace mivex {

namespace {

// A shard for about each mebibyte of budget: a small cache keeps its few blocks under one
// clock, a large one spreads its threads over many locks.
constexpr uint64_t BYTES_PER_SHARD = 1ull << 20;
constexpr size_t FIRST_TABLE_SIZE = 16;

uint64_t hash_of(uint64_t owner, uint64_t block) {
  // The finaliser of splitmix64: consecutive blocks land in unrelated shards and chains.
  uint64_t x = owner * 0x9e3779b97f4a7c15ull ^ block;
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The shard takes the hash modulo the shard count; the chains use other bits of it.
size_t chain_of(uint64_t hash, size_t table_size) {
  return static_cast<size_t>(hash >> 20) & (table_size - 1);
}

}  // namespace

block_cache::block_cache(uint64_t budget_bytes)
    : budget_(budget_bytes),
      shard_count_(static_cast<size_t>(
          std::clamp<uint64_t>(budget_bytes / BYTES_PER_SHARD, 1, MAX_SHARDS))) {}

block_cache::~block_cache() {
  for (size_t i = 0; i < shard_count_; ++i) {
    shard& s = shards_[i];
    while (s.hand != nullptr) {
      cache_slot* slot = s.hand;
      unlink(s, slot);
      delete slot;
    }
  }
}

uint64_t block_cache::new_owner() {
  return next_owner_.fetch_add(1);
}

cache_slot* block_cache::find(const shard& s, uint64_t hash, uint64_t owner, uint64_t block) {
  if (s.table == nullptr) {
    return nullptr;
  }
  for (cache_slot* slot = s.table[chain_of(hash, s.table_size)]; slot != nullptr;
       slot = slot->chain) {
    if (slot->block == block && slot->owner == owner) {
      return slot;
    }
  }
  return nullptr;
}

void block_cache::link(shard& s, uint64_t hash, cache_slot* slot) {
  cache_slot*& head = s.table[chain_of(hash, s.table_size)];
  slot->chain = head;
  head = slot;
  // New entries go just behind the hand, the last place it reaches.
  if (s.hand == nullptr) {
    slot->ring_prev = slot->ring_next = slot;
    s.hand = slot;
  } else {
    slot->ring_next = s.hand;
    slot->ring_prev = s.hand->ring_prev;
    slot->ring_prev->ring_next = slot;
    s.hand->ring_prev = slot;
  }
  ++s.count;
}

void block_cache::unlink(shard& s, cache_slot* slot) {
  cache_slot** link = &s.table[chain_of(hash_of(slot->owner, slot->block), s.table_size)];
  while (*link != slot) {
    link = &(*link)->chain;
  }
  *link = slot->chain;
  slot->chain = nullptr;
  if (slot->ring_next == slot) {
    s.hand = nullptr;
  } else {
    if (s.hand == slot) {
      s.hand = slot->ring_next;
    }
    slot->ring_prev->ring_next = slot->ring_next;
    slot->ring_next->ring_prev = slot->ring_prev;
  }
  slot->ring_prev = slot->ring_next = nullptr;
  --s.count;
}

void block_cache::grow_table(shard& s) {
  size_t size = s.table_size == 0 ? FIRST_TABLE_SIZE : s.table_size * 2;
  std::unique_ptr<cache_slot*[]> table(new (std::nothrow) cache_slot*[size]());
  if (!table) {
    // Longer chains in the table there is, or no entry in a shard that has none yet.
    return;
  }
  cache_slot* slot = s.hand;
  for (size_t i = 0; i < s.count; ++i, slot = slot->ring_next) {
    cache_slot*& head = table[chain_of(hash_of(slot->owner, slot->block), size)];
    slot->chain = head;
    head = slot;
  }
  s.table = std::move(table);
  s.table_size = size;
}

cache_slot* block_cache::victim(shard& s, bool spare_unread) {
  // Three turns of the hand: the first passes over unread blocks and may only clear the
  // others' referenced marks; the second may clear the unread ones'. The hand stays on
  // the entry it returns. A block read ahead never takes the place of another one not yet
  // read: the reader comes to that one first.
  for (size_t step = 0; step < 3 * s.count; ++step) {
    cache_slot* slot = s.hand;
    bool spared = slot->unread && (spare_unread || step < s.count);
    if (!spared && slot->pins.load() == 0 && slot->state == slot_state::ready) {
      if (!slot->referenced) {
        return slot;
      }
      slot->referenced = false;
    }
    s.hand = slot->ring_next;
  }
  return nullptr;
}

void block_cache::count_use(cache_counts& counts, cache_use use) {
  counts.hits += use == cache_use::hit || use == cache_use::waited_hit ? 1 : 0;
  counts.waits += use == cache_use::waited_hit ? 1 : 0;
  counts.misses += use == cache_use::miss || use == cache_use::prefetch_miss ? 1 : 0;
  counts.prefetches += use == cache_use::prefetch_miss ? 1 : 0;
}

void block_cache::count_owner(shard& s, uint64_t owner, int64_t bytes, cache_use use) {
  count_use(s.uses, use);
  // Mostly the owner of the last call: one comparison instead of a look in the table.
  if (s.last_counts == nullptr || s.last_owner != owner) {
    auto it = s.owners.find(owner);
    if (it == s.owners.end()) {
      if (bytes < 0) {
        return;  // a forgotten owner's, or one whose counts had no memory
      }
      try {
        it = s.owners.emplace(owner, cache_counts{}).first;
      } catch (const std::bad_alloc&) {
        return;  // the counts are only figures: they go without
      }
    }
    s.last_owner = owner;
    s.last_counts = &it->second;
  }
  cache_counts& counts = *s.last_counts;
  count_use(counts, use);
  if (bytes >= 0) {
    counts.bytes_held += static_cast<uint64_t>(bytes);
  } else {
    counts.bytes_held -= std::min(counts.bytes_held, static_cast<uint64_t>(-bytes));
  }
}

cache_slot* block_cache::claim(shard& s, uint64_t hash, uint64_t owner, uint64_t block,
                               uint32_t size, bool prefetch) {
  if (s.count >= s.table_size) {
    grow_table(s);
  }
  if (s.table == nullptr) {
    return nullptr;
  }
  cache_slot* slot = new (std::nothrow) cache_slot;
  if (slot == nullptr) {
    return nullptr;
  }
  slot->size = size;
  slot->shard = static_cast<uint32_t>(&s - shards_);
  start_loading(s, hash, slot, owner, block, prefetch);
  return slot;
}

void block_cache::start_loading(shard& s, uint64_t hash, cache_slot* slot, uint64_t owner,
                                uint64_t block, bool prefetch) {
  slot->owner = owner;
  slot->block = block;
  slot->state = slot_state::loading;
  slot->referenced = true;
  slot->unread = prefetch;
  slot->pins.store(1);
  link(s, hash, slot);
  count_owner(s, owner, slot->size, prefetch ? cache_use::prefetch_miss : cache_use::miss);
}

cache_slot* block_cache::reuse_victim(shard& s, uint64_t hash, uint64_t owner, uint64_t block,
                                      uint32_t size, bool prefetch) {
  // A victim of the same size hands over its room and its memory: a warm cache of one
  // block size allocates nothing.
  cache_slot* slot = victim(s, prefetch);
  if (slot == nullptr || slot->size != size) {
    return nullptr;
  }
  count_owner(s, slot->owner, -int64_t{size}, cache_use::none);
  unlink(s, slot);
  start_loading(s, hash, slot, owner, block, prefetch);
  return slot;
}

acquire_result block_cache::acquire(uint64_t owner, uint64_t block, uint32_t size,
                                    acquire_mode mode, cache_slot** out) {
  bool prefetch = mode == acquire_mode::prefetch;
  uint64_t hash = hash_of(owner, block);
  size_t home = static_cast<size_t>(hash % shard_count_);
  shard& s = shards_[home];
  std::unique_lock<std::mutex> guard(s.lock);
  bool reserved = false;  // room for the block, gathered while the lock was let go
  for (;;) {
    cache_slot* found = find(s, hash, owner, block);
    if (found != nullptr) {
      if (reserved) {
        give_back(size);
      }
      if (prefetch) {
        return acquire_result::absent;
      }
      if (found->state == slot_state::ready) {
        found->pins.fetch_add(1);
        found->referenced = true;
        found->unread = false;
        count_owner(s, owner, 0, cache_use::hit);
        *out = found;
        return acquire_result::ready;
      }
      return wait_for_loading(s, guard, found, owner, out);
    }
    if (mode == acquire_mode::look) {
      return acquire_result::absent;
    }
    if (size > budget_) {
      return prefetch ? acquire_result::absent : acquire_result::failed;
    }
    // While a fill gathers room, every other claim queues behind it.
    if (!reserved && !turn_taken_.load()) {
      reserved = take_free(size);
      if (!reserved) {
        cache_slot* reused = reuse_victim(s, hash, owner, block, size, prefetch);
        if (reused != nullptr) {
          *out = reused;
          return acquire_result::claimed;
        }
      }
    }
    if (reserved) {
      cache_slot* slot = claim(s, hash, owner, block, size, prefetch);
      if (slot == nullptr) {
        give_back(size);
        return prefetch ? acquire_result::absent : acquire_result::failed;
      }
      *out = slot;
      return acquire_result::claimed;
    }
    // Room from other shards, or from pins yet to drop: without the lock, since evicting
    // takes other shards' locks and waiting takes time. Another thread may claim the
    // block meanwhile: the loop looks again.
    guard.unlock();
    reserved = reserve(size, home, !prefetch);
    guard.lock();
    if (!reserved) {
      return acquire_result::absent;
    }
  }
}

acquire_result block_cache::wait_for_loading(shard& s, std::unique_lock<std::mutex>& guard,
                                             cache_slot* found, uint64_t owner, cache_slot** out) {
  // Another thread is inflating it: wait for that rather than inflate it twice. The pin
  // keeps the entry alive meanwhile, even if its loading fails and it leaves the shard.
  found->pins.fetch_add(1);
  s.waiters.fetch_add(1);
  s.changed.wait(guard, [&] { return found->state != slot_state::loading; });
  s.waiters.fetch_sub(1);
  if (found->state == slot_state::ready) {
    found->referenced = true;
    found->unread = false;
    count_owner(s, owner, 0, cache_use::waited_hit);
    *out = found;
    return acquire_result::ready;
  }
  drop_pin_of_dropped(found);
  return acquire_result::failed;
}

void block_cache::drop_pin_of_dropped(cache_slot* slot) {
  // Out of the shard, the entry is known only to those that pin it, under the shard's lock:
  // the last one deletes it.
  if (slot->pins.fetch_sub(1) == 1) {
    delete slot;
  }
}

bool block_cache::ensure_memory(cache_slot* slot) {
  if (!slot->data) {
    slot->data.reset(new (std::nothrow) uint8_t[slot->size]);
  }
  return slot->data != nullptr;
}

void block_cache::publish(cache_slot* slot, bool sound) {
  shard& s = shards_[slot->shard];
  uint32_t size = slot->size;
  std::unique_ptr<uint8_t[]> memory;  // freed once the lock is let go
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (sound) {
      slot->state = slot_state::ready;
    } else {
      count_owner(s, slot->owner, -int64_t{size}, cache_use::none);
      unlink(s, slot);
      slot->state = slot_state::empty;
      memory = std::move(slot->data);
      drop_pin_of_dropped(slot);
    }
    if (s.waiters.load() > 0) {
      s.changed.notify_all();
    }
  }
  if (!sound) {
    memory.reset();
    give_back(size);
  }
}

void block_cache::release(cache_slot* slot) {
  slot->pins.fetch_sub(1);
  wake_room();
}

bool block_cache::peek(uint64_t owner, uint64_t block, uint8_t* out, size_t from, size_t length) {
  uint64_t hash = hash_of(owner, block);
  shard& s = shards_[hash % shard_count_];
  cache_slot* found = nullptr;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    found = find(s, hash, owner, block);
    if (found == nullptr || found->state != slot_state::ready || from + length > found->size) {
      return false;
    }
    // Pinned, so that the copy is made outside the lock: no eviction takes it meanwhile.
    found->pins.fetch_add(1);
  }
  std::memcpy(out, found->data.get() + from, length);
  release(found);
  return true;
}

bool block_cache::holds(uint64_t owner, uint64_t block) {
  uint64_t hash = hash_of(owner, block);
  shard& s = shards_[hash % shard_count_];
  std::lock_guard<std::mutex> guard(s.lock);
  const cache_slot* found = find(s, hash, owner, block);
  return found != nullptr && found->state != slot_state::empty;
}

void block_cache::forget_owner(uint64_t owner) {
  uint64_t freed = 0;
  for (size_t i = 0; i < shard_count_; ++i) {
    shard& s = shards_[i];
    cache_slot* doomed = nullptr;  // chained through `chain`, freed without the lock
    {
      std::lock_guard<std::mutex> guard(s.lock);
      cache_slot* slot = s.hand;
      for (size_t left = s.count; left > 0; --left) {
        cache_slot* next = slot->ring_next;
        // A pinned one would be in use, which the caller says none is; it stays, to be
        // evicted in its turn, since its owner's number never comes back.
        if (slot->owner == owner && slot->pins.load() == 0) {
          unlink(s, slot);
          slot->chain = doomed;
          doomed = slot;
        }
        slot = next;
      }
      s.owners.erase(owner);
      s.last_counts = nullptr;
    }
    while (doomed != nullptr) {
      cache_slot* next = doomed->chain;
      freed += doomed->size;
      delete doomed;
      doomed = next;
    }
  }
  give_back(freed);
}

bool block_cache::take_free(uint64_t size) {
  uint64_t held = held_.load();
  while (budget_ - held >= size) {
    if (held_.compare_exchange_weak(held, held + size)) {
      return true;
    }
  }
  return false;
}

uint64_t block_cache::take_free_part(uint64_t want) {
  uint64_t held = held_.load();
  for (;;) {
    uint64_t part = std::min(want, budget_ - held);
    if (part == 0 || held_.compare_exchange_weak(held, held + part)) {
      return part;
    }
  }
}

void block_cache::give_back(uint64_t bytes) {
  if (bytes == 0) {
    return;
  }
  held_.fetch_sub(bytes);
  wake_room();
}

uint64_t block_cache::evict_one(size_t home, bool spare_unread) {
  // The own shard first, then the others, each search starting one shard further on, so
  // that no shard is emptied for all the others.
  size_t start = evict_cursor_.fetch_add(1) % shard_count_;
  for (size_t step = 0; step <= shard_count_; ++step) {
    size_t index = step == 0 ? home : (start + step - 1) % shard_count_;
    if (step > 0 && index == home) {
      continue;
    }
    shard& s = shards_[index];
    cache_slot* slot = nullptr;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      slot = s.count == 0 ? nullptr : victim(s, spare_unread);
      if (slot != nullptr) {
        count_owner(s, slot->owner, -int64_t{slot->size}, cache_use::none);
        unlink(s, slot);
      }
    }
    if (slot != nullptr) {
      // Its room passes to the caller, without going back to the free room in between.
      uint64_t size = slot->size;
      delete slot;
      return size;
    }
  }
  return 0;
}

bool block_cache::reserve(uint64_t size, size_t home, bool may_wait) {
  std::unique_lock<std::mutex> turn(turn_, std::defer_lock);
  auto take_turn = [&] {
    turn.lock();
    turn_taken_.store(true);
    room_waiters_.fetch_add(1);
  };
  if (turn_taken_.load()) {
    if (!may_wait) {
      return false;
    }
    take_turn();
  }
  uint64_t have = 0;
  for (;;) {
    // Read before looking for room: whatever frees room afterwards changes it.
    uint64_t seen = turn.owns_lock() ? room_generation() : 0;
    have += take_free_part(size - have);
    while (have < size) {
      uint64_t evicted = evict_one(home, !may_wait);
      if (evicted == 0) {
        break;
      }
      have += evicted;
    }
    if (have >= size) {
      break;
    }
    if (!may_wait) {
      give_back(have);
      return false;
    }
    if (!turn.owns_lock()) {
      // Only the thread whose turn it is keeps room while it waits.
      give_back(have);
      have = 0;
      take_turn();
      continue;
    }
    wait_for_room(seen);
  }
  give_back(have - size);  // an evicted block larger than the one wanted
  if (turn.owns_lock()) {
    room_waiters_.fetch_sub(1);
    turn_taken_.store(false);
  }
  return true;
}

uint64_t block_cache::room_generation() {
  std::lock_guard<std::mutex> guard(room_lock_);
  return room_generation_;
}

void block_cache::wait_for_room(uint64_t seen) {
  std::unique_lock<std::mutex> guard(room_lock_);
  room_changed_.wait(guard, [&] { return room_generation_ != seen; });
}

void block_cache::wake_room() {
  if (room_waiters_.load() > 0) {
    std::lock_guard<std::mutex> guard(room_lock_);
    ++room_generation_;
    room_changed_.notify_all();
  }
}

cache_counts block_cache::counts() const {
  cache_counts counts;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard<std::mutex> guard(shards_[i].lock);
    const cache_counts& uses = shards_[i].uses;
    counts.hits += uses.hits;
    counts.misses += uses.misses;
    counts.waits += uses.waits;
    counts.prefetches += uses.prefetches;
  }
  // The shards' own sums, added one after another, could count a block's room twice as it
  // passes from one shard to another.
  counts.bytes_held = held_.load();
  return counts;
}

cache_counts block_cache::counts_of(uint64_t owner) const {
  cache_counts counts;
  for (size_t i = 0; i < shard_count_; ++i) {
    std::lock_guard<std::mutex> guard(shards_[i].lock);
    auto it = shards_[i].owners.find(owner);
    if (it != shards_[i].owners.end()) {
      counts.hits += it->second.hits;
      counts.misses += it->second.misses;
      counts.waits += it->second.waits;
      counts.prefetches += it->second.prefetches;
      counts.bytes_held += it->second.bytes_held;
    }
  }
  return counts;
}

}  // namespace mivex
