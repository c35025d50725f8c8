#include "lib/serve/access_streams.h"

#include <algorithm>

namespace mivex {

bool access_streams::note(uint64_t first, uint64_t last, uint64_t window, uint64_t step,
                          block_range* ahead, const stream_reach* reach, block_range* far) {
  *ahead = block_range{};
  if (far != nullptr) {
    *far = block_range{};
  }
  if (window == 0) {
    return false;
  }
  uint64_t span = last - first + 1;
  for (stream& s : streams_) {
    uint64_t next = s.next.load(std::memory_order_relaxed);
    // Out of order only once a stream is seen: random reads near one another make none.
    uint64_t slack = (s.runs.load(std::memory_order_relaxed) >= 2 ? OUT_OF_ORDER_SPANS : 1) * span;
    if (next == UINT64_MAX || first + slack < next || first > next + slack) {
      continue;
    }
    bool advances = last + 1 > next;
    if (advances) {
      s.next.store(last + 1, std::memory_order_relaxed);
    }
    // A read that goes no further than those before it (the same block again, say) shows
    // nothing until a stream is seen.
    if (!advances && s.runs.load(std::memory_order_relaxed) < 2) {
      return false;
    }
    if (advances && !goes_on(s, first, last, next)) {
      return false;
    }
    if (reach != nullptr && far != nullptr) {
      reach_further(s, first, last, *reach, block_count_, far);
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
  fresh.fetched.store(last + 1, std::memory_order_relaxed);
  fresh.runs.store(0, std::memory_order_relaxed);
  return false;
}

// Whether a read of blocks first to last that advances stream `s`, whose last read ended
// before block `next`, shows it a stream. A read longer than a block that starts where the
// last ended (or in its last block, as reads not aligned to blocks do) does at once: the
// start of a stream is where its read-ahead is wanted most, since over a distant source
// its first reads each wait a round trip, and the kernel reads ahead in reads of many
// pages only where it has seen a file read in order. Other reads show it only at the next
// read that goes on: the kernel's reads in flight come in any order, and random reads of a
// page or a block may fall next to one another.
bool access_streams::goes_on(stream& s, uint64_t first, uint64_t last, uint64_t next) {
  bool adjacent = first <= next && first + 1 >= next;
  uint32_t before = s.runs.load(std::memory_order_relaxed);
  if (before == 0 && adjacent && last > first) {
    // Seen at once: reads out of order count from now on.
    s.runs.store(2, std::memory_order_relaxed);
    return true;
  }
  return s.runs.fetch_add(1, std::memory_order_relaxed) >= 1;
}

// The fetching apart runs ahead of the inflating: it starts where this read ends.
bool access_streams::reach_further(stream& s, uint64_t first, uint64_t last,
                                   const stream_reach& reach, uint64_t block_count,
                                   block_range* far) {
  if (reach.blocks == 0) {
    return false;
  }
  uint64_t from = std::max(s.fetched.load(std::memory_order_relaxed), first + 1);
  uint64_t until = std::min<uint64_t>({last + 1 + reach.blocks, from + reach.room, block_count});
  uint64_t step = std::clamp<uint64_t>(reach.step, 1, std::max<uint64_t>(reach.blocks / 2, 1));
  if (from >= until || (until - from < step && until != block_count)) {
    return false;
  }
  s.fetched.store(until, std::memory_order_relaxed);
  *far = block_range{from, until};
  return true;
}

}  // namespace mivex

namespace mivex {

void access_streams::fetched_only_to(const block_range& far, uint64_t reached) {
  if (reached >= far.end) {
    return;
  }
  reached = std::max(reached, far.first);
  // The stream the range was asked for: its reads are behind the range's end, and its
  // fetching at or past it. Other reads of it, served by other threads meanwhile, may have
  // asked for more beyond the range: it goes back all the same, or the blocks left out
  // would be fetched by the read-ahead a job at a time, each a round trip. Those asked for
  // since are asked again, and skipped, since their requests hold them.
  for (stream& s : streams_) {
    uint64_t fetched = s.fetched.load(std::memory_order_relaxed);
    while (fetched >= far.end && fetched > reached &&
           s.next.load(std::memory_order_relaxed) <= far.end) {
      if (s.fetched.compare_exchange_weak(fetched, reached, std::memory_order_relaxed)) {
        return;
      }
    }
  }
}

}  // namespace mivex
