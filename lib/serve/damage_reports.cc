/*
 * Passes the first problems of a burst to the callback and folds later ones into a count, with one
 * mutex guarding the burst's state. Lines go out with that mutex held, so they keep their order
 * and the callback must not call back into the same object.
 */
#include "lib/serve/damage_reports.h"

#include <new>

#include "lib/format/helpers.h"

namespace mivex {

std::string more_damaged_blocks(uint64_t count) {
  return number(count) + (count == 1 ? " more damaged block" : " more damaged blocks") +
         ", not named one by one (an image changed or overwritten while in use damages every "
         "block read from it after that)";
}

void damage_reports::found(const std::string& problem) {
  std::lock_guard<std::mutex> guard(lock_);
  clock::time_point now = clock::now();
  // Zero covers the very first report, when last_found_ holds no real time yet.
  bool new_burst = told_in_burst_ == 0 || now - last_found_ >= std::chrono::seconds(QUIET_SECONDS);
  last_found_ = now;
  if (new_burst) {
    tell_count_locked();
    told_in_burst_ = 0;
  }
  if (told_in_burst_ < LINES_PER_BURST) {
    told_in_burst_++;
    tell(problem);
    return;
  }
  if (held_.load(std::memory_order_relaxed) == 0) {
    counting_since_ = now;
  } else if (now - counting_since_ >= std::chrono::seconds(COUNT_SECONDS)) {
    // The problem at hand is not in this count: it is added below and starts the next.
    tell_count_locked();
    counting_since_ = now;
  }
  held_.fetch_add(1, std::memory_order_relaxed);
}

void damage_reports::tell_count_if_quiet() {
  // Read without the lock, so a call with nothing held never waits.
  if (held_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (clock::now() - last_found_ >= std::chrono::seconds(QUIET_SECONDS)) {
    tell_count_locked();
    told_in_burst_ = 0;
  }
}

void damage_reports::tell_count() {
  std::lock_guard<std::mutex> guard(lock_);
  tell_count_locked();
}

void damage_reports::tell_count_locked() {
  // Taking and zeroing in one step tells each held problem once.
  uint64_t held = held_.exchange(0, std::memory_order_relaxed);
  if (held > 0) {
    tell(more_damaged_blocks(held));
  }
}

// A report that cannot be worded for want of memory is lost rather than thrown into a
// reader's callers.
void damage_reports::tell(const std::string& line) {
  try {
    if (tell_) {
      tell_(line);
    }
  } catch (const std::bad_alloc&) {
  }
}

}  // namespace mivex
