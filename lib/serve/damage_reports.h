// How a reader tells of its damaged blocks: one line for each of the first few of a burst,
// then one line that counts the rest.
//
// An image changed under a reader (rewritten in place while in use) makes every block read
// from it after that damaged, and many readers find thousands of them at once: a line for
// each would bury the few that show what happened. A burst is a run of damaged blocks each
// found within QUIET_SECONDS of the one before. Its first LINES_PER_BURST are told one by
// one; the others are counted, and the count is told in one line once the burst is over
// (at the next read or report after it, or when the reader closes), or every
// COUNT_SECONDS while it goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/serve/image_source.h"

namespace mivex {

class damage_reports {
 public:
  static constexpr unsigned LINES_PER_BURST = 3;
  static constexpr int QUIET_SECONDS = 10;
  static constexpr int COUNT_SECONDS = 60;

  explicit damage_reports(damage_function tell) : tell_(std::move(tell)) {}

  // A damaged block, its problem in on_damage's words: told now, or counted.
  void found(const std::string& problem);
  // Tells the count held back once its burst is over; cheap while nothing is held.
  void tell_count_if_quiet();
  // Tells the count held back, whatever the time: the reader closes.
  void tell_count();

 private:
  using clock = std::chrono::steady_clock;
  void tell_count_locked();
  void tell(const std::string& line);

  damage_function tell_;
  std::mutex lock_;
  clock::time_point last_found_{};
  clock::time_point counting_since_{};
  unsigned told_in_burst_ = 0;
  std::atomic<uint64_t> held_{0};
};

// The line that tells of `count` damaged blocks not told one by one.
std::string more_damaged_blocks(uint64_t count);

}  // namespace mivex
