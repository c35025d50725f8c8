// Fetches the blocks a trace names (trace.h) into a reader's cache, in the trace's order,
// from the start of a mount, so that the work the trace was recorded from finds them
// there.
//
// Blocks adjacent in the image that follow one another in the trace are one job, whose
// compressed bytes are read at once by the reader's own read-ahead path (fill_ahead), so
// that a block's manifest digest and every other check apply as to any read. A few jobs
// are in flight at once, each on a thread of its own: over a slow link each waits a round
// trip, and several keep the link busy. Reads asked for by the mount never queue behind
// them: a read that wants a block a job holds waits for that one request, and any other
// read goes to the source beside the jobs.
//
// The cache bounds what is fetched ahead: the jobs keep at most `lead_blocks` blocks of
// the trace ahead of the furthest one the mount has read (note_read), and wait for the
// reads to catch up beyond that, so that prefetched blocks are not pushed out of the
// cache before they are read.
//
// Or it fetches the whole image into the reader's store of streams on disk (keep_ahead),
// in order, in jobs of 64 blocks, which the reader reads at once less the blocks the store
// holds already; nothing goes into the cache of inflated blocks, so no lead bounds it.
// Before and after each job it asks whether to go on (the store may be full, or have
// stopped).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/serve/random_reader.h"
#include "lib/trust/trace.h"

namespace mivex {

struct prefetch_stats {
  uint64_t jobs = 0;    // jobs the trace makes
  uint64_t done = 0;    // of them, run
  uint64_t blocks = 0;  // blocks the trace names
};

class prefetcher {
 public:
  // `reader` outlives the prefetcher; the trace has been checked against it.
  prefetcher(random_reader* reader, const block_trace& trace, unsigned requests,
             uint64_t lead_blocks);
  // The whole image into the store; `go_on` (may be empty) is asked before and after each
  // job, from the prefetching threads, and once it says no, no job starts again.
  prefetcher(random_reader* reader, unsigned requests, std::function<bool()> go_on);
  ~prefetcher();  // stops
  prefetcher(const prefetcher&) = delete;
  prefetcher& operator=(const prefetcher&) = delete;

  // Starts the threads; false when none could be started (nothing is prefetched then).
  bool start();
  // The mount read blocks [first, end).
  void note_read(uint64_t first, uint64_t end);
  // Ends the jobs in flight and the threads.
  void stop();
  prefetch_stats stats() const;

  // The jobs a trace makes: [first, end) of adjacent blocks that follow one another in it,
  // and where in the trace each begins.
  struct job {
    uint64_t first;
    uint64_t end;
    uint64_t position;
  };
  static std::vector<job> plan(const block_trace& trace);
  // The jobs of a whole image of `block_count` blocks.
  static std::vector<job> plan_whole(uint64_t block_count);

 private:
  void run();
  bool wait_for_room(uint64_t position);

  random_reader* reader_;
  std::vector<job> jobs_;
  std::vector<uint32_t> position_of_;  // each block's place in the trace; UINT32_MAX: none
  uint64_t blocks_ = 0;
  unsigned requests_;
  uint64_t lead_blocks_;
  bool to_store_ = false;
  std::function<bool()> go_on_;
  std::atomic<bool> given_up_{false};
  std::atomic<uint64_t> next_job_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> reached_{0};  // one past the furthest place in the trace read
  std::mutex lock_;
  std::condition_variable woken_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace mivex
