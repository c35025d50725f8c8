#include "lib/serve/access_streams.h"

#include <algorithm>

namespace mivex {

bool access_streams::note(uint64_t first, uint64_t last, uint64_t window, uint64_t step,
                          block_range* ahead) {
  *ahead = block_range{};
  if (window == 0) {
    return false;
  }
  uint64_t span = last - first + 1;
  for (stream& s : streams_) {
    uint64_t next = s.next.load(std::memory_order_relaxed);
    if (next == UINT64_MAX || first + span < next || first > next + span) {
      continue;
    }
    if (last + 1 > next) {
      s.next.store(last + 1, std::memory_order_relaxed);
    }
    // The second read of a stream is the first that shows it to be one.
    if (s.runs.fetch_add(1, std::memory_order_relaxed) < 1) {
      return false;
    }
    // From the read's own second block on, when nothing has been asked for beyond its
    // start: the stream's third read comes before its window, and waits for all of it.
    uint64_t from = std::max(s.ahead.load(std::memory_order_relaxed), first + 1);
    uint64_t until = std::min<uint64_t>(last + 1 + window, block_count_);
    step = std::clamp<uint64_t>(step, 1, std::max<uint64_t>(window / 2, 1));
    if (from < until && (until - from >= step || until == block_count_)) {
      s.ahead.store(until, std::memory_order_relaxed);
      *ahead = block_range{from, until};
    }
    return true;
  }
  stream& fresh = streams_[first % STREAMS];
  fresh.next.store(last + 1, std::memory_order_relaxed);
  fresh.ahead.store(last + 1, std::memory_order_relaxed);
  fresh.runs.store(0, std::memory_order_relaxed);
  return false;
}

}  // namespace mivex
