/*
 * Keeps a ledger of byte ranges requested ahead of use, and hands out each block's compressed
 * stream from them once. begin books room under the lock before any bytes exist, land then
 * attaches the bytes or drops the record, and take or pass ticks blocks off until the record is
 * dropped. The records sit unsorted in one vector, so a pointer from find holds only while the
 * lock is held and no record is added or dropped.
 */
#include "lib/serve/readahead_fetches.h"

#include <algorithm>
#include <new>

namespace mivex {

namespace {

constexpr std::chrono::seconds UNUSED_FOR{1};

}  // namespace

uint64_t readahead_fetches::free_bytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The clamp keeps the unsigned subtraction from wrapping should configure have set a room below
  // what is held.
  return room_ - std::min(held_, room_);
}

std::pair<uint64_t, uint64_t> readahead_fetches::free_run(uint64_t first, uint64_t end) const {
  std::lock_guard<std::mutex> guard(lock_);
  // Records are in no order, so one pass can miss a neighbour: with [8, 12) stored before [4, 8),
  // first = 4 moves to 8 in the first pass and to 12 only in the second.
  bool moved = true;
  while (moved && first < end) {
    moved = false;
    for (const record& r : records_) {
      if (first >= r.first && first < r.end) {
        first = r.end;
        moved = true;
      }
    }
  }
  uint64_t stop = end;
  for (const record& r : records_) {
    if (r.first > first && r.first < stop) {
      stop = r.first;
    }
  }
  return {std::min(first, end), std::max(std::min(first, end), stop)};
}

bool readahead_fetches::begin(uint64_t first, uint64_t end, uint64_t start, uint64_t length) {
  if (first >= end) {
    return false;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (closed_ || held_ + length > room_) {
    return false;
  }
  for (const record& r : records_) {
    if (first < r.end && r.first < end) {
      return false;
    }
  }
  try {
    record r;
    r.first = first;
    r.end = end;
    r.start = start;
    r.length = length;
    r.taken.assign(end - first, false);
    r.used = std::chrono::steady_clock::now();
    records_.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    // held_ is still untouched here, so a failed allocation books no room.
    return false;
  }
  held_ += length;
  record_count_.store(records_.size(), std::memory_order_relaxed);
  return true;
}

void readahead_fetches::land(uint64_t first, std::unique_ptr<uint8_t[]> bytes, uint64_t length) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    record* r = find(first);
    if (r == nullptr || r->first != first || r->landed) {
      return;
    }
    if (!bytes || length != r->length) {
      drop(static_cast<size_t>(r - records_.data()));
    } else {
      r->bytes = std::move(bytes);
      r->landed = true;
      r->used = std::chrono::steady_clock::now();
    }
  }
  // One condition serves all records, so every waiter wakes and looks its own block up again.
  landed_.notify_all();
}

bool readahead_fetches::take(uint64_t block, uint64_t start, uint64_t length,
                             std::vector<uint8_t>* out) {
  if (record_count_.load(std::memory_order_relaxed) == 0) {
    return false;
  }
  std::unique_lock<std::mutex> guard(lock_);
  record* r = find(block);
  auto deadline = std::chrono::steady_clock::now() + MAX_WAIT;
  while (r != nullptr && !r->landed) {
    if (landed_.wait_until(guard, deadline) == std::cv_status::timeout) {
      return false;
    }
    r = find(block);  // the records may have moved, or this one gone
  }
  if (r == nullptr || r->taken[block - r->first] || start < r->start ||
      start + length > r->start + r->length) {
    return false;
  }
  try {
    const uint8_t* stream = r->bytes.get() + (start - r->start);
    out->assign(stream, stream + length);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // This comes after the copy because it may drop the record and free the bytes `stream` points
  // into.
  mark_taken(r, block);
  return true;
}

void readahead_fetches::pass(uint64_t block) {
  if (record_count_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  record* r = find(block);
  if (r != nullptr && !r->taken[block - r->first]) {
    mark_taken(r, block);
  }
}

void readahead_fetches::drop_stale(uint64_t block) {
  if (record_count_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  // Going backwards is safe with drop, which fills slot i with the last record, one already looked
  // at.
  for (size_t i = records_.size(); i-- > 0;) {
    const record& r = records_[i];
    bool unused = now - r.used > UNUSED_FOR && now - last_taken_ > UNUSED_FOR;
    // A record still on its way stays, since land must find it to wake its waiters.
    if (r.landed && (r.end <= block || unused)) {
      drop(i);
    }
  }
}

void readahead_fetches::close() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    closed_ = true;
    for (size_t i = records_.size(); i-- > 0;) {
      // Landed records stay and can still be taken from.
      if (!records_[i].landed) {
        drop(i);
      }
    }
  }
  landed_.notify_all();
}

readahead_fetches::record* readahead_fetches::find(uint64_t block) {
  for (record& r : records_) {
    if (block >= r.first && block < r.end) {
      return &r;
    }
  }
  return nullptr;
}

// Under the lock: a record whose blocks are all taken is dropped.
void readahead_fetches::mark_taken(record* r, uint64_t block) {
  r->taken[block - r->first] = true;
  r->used = std::chrono::steady_clock::now();
  last_taken_ = r->used;
  // Callers check that the block is not yet taken, or it would count twice; `r` may be gone
  // afterwards.
  if (++r->taken_count == r->end - r->first) {
    drop(static_cast<size_t>(r - records_.data()));
  }
}

// Under the lock.
void readahead_fetches::drop(size_t index) {
  held_ -= records_[index].length;
  records_[index] = std::move(records_.back());
  records_.pop_back();
  record_count_.store(records_.size(), std::memory_order_relaxed);
}

}  // namespace mivex
