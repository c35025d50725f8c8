// One bounded pool of threads that inflate blocks ahead of the readers, shared by every
// reader of a program, so that the threads a program runs do not grow with the images it
// serves.
//
// A reader joins the pool with the work it wants done (inflating a range of its blocks),
// and asks for ranges as it sees sequential reads. Each client has a short queue of its
// own; the threads serve the clients in turn, one job each, so that one busy reader does
// not starve the others. A range within one already queued or running is not queued
// again; adjacent ranges stay apart, so that the threads share a sequential reader's
// window.
//
// Waking a thread costs the reader who asks a system call, on the path of its own read.
// So an ask that queues nothing wakes nobody, and one that queues a burst of jobs wakes
// one thread at most, and none when enough are awake already; a thread that takes a job
// and leaves more behind wakes (or starts) the next one itself.
//
// The threads start with the first jobs that want them, never at construction: a program
// may fork into the background in between. A thread the system refuses leaves the pool
// with the ones it has; with none, asking does nothing, and the readers inflate for
// themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace mivex {

class readahead_pool {
 public:
  // Inflates the blocks [first, end) of one reader. Runs on a pool thread; must not throw,
  // and must not call leave() for its own client.
  using work_function = std::function<void(uint64_t first, uint64_t end)>;

  // At most `threads` threads; 0: asking does nothing.
  explicit readahead_pool(unsigned threads);
  ~readahead_pool();  // every client has left; joins the threads
  readahead_pool(const readahead_pool&) = delete;
  readahead_pool& operator=(const readahead_pool&) = delete;

  // A reader's place in the pool, never 0; 0 for empty work, or when there was no memory
  // for a place (asking for it does nothing then, and leaving it is harmless).
  uint64_t join(work_function work);

  // Queues the job [first, end) of `client`. Dropped when the client's queue is full, when
  // it is leaving, when the pool has no thread, or when a job queued or running holds it
  // already. Returns whether it was queued.
  bool ask(uint64_t client, uint64_t first, uint64_t end);

  // Queues [first, end) as jobs of `job_blocks` blocks each (the last one shorter), as
  // ask() would each, under one look at the pool and with one wake-up at most. Returns
  // whether any was queued.
  bool ask_jobs(uint64_t client, uint64_t first, uint64_t end, uint64_t job_blocks);

  // Drops the client's queued jobs and waits until none of its work runs; afterwards its
  // work is never called again. Safe from any thread but one running the client's own
  // work, which would wait for itself.
  void leave(uint64_t client);

  unsigned threads_started() const;
  unsigned max_threads() const { return max_threads_; }

  // Jobs a client may have queued at once; further asks are dropped.
  // It is enough for a whole read-ahead window in jobs of a block or two, with room for the
  // rest of a long read: a shorter queue drops the far end of each window, and sequential
  // readers then inflate those blocks themselves.
  static constexpr size_t QUEUE_JOBS = 256;

 private:
  struct job {
    uint64_t first;
    uint64_t end;
  };

  struct client {
    work_function work;
    job queue[QUEUE_JOBS];
    size_t head = 0;
    size_t size = 0;
    unsigned running = 0;  // its jobs on threads now
    bool leaving = false;
    // In the line of clients with queued jobs, served from the front.
    bool in_line = false;
    client* line_prev = nullptr;
    client* line_next = nullptr;
  };

  // What each thread runs now, so that a job running is not queued again.
  struct running_job {
    const client* owner = nullptr;
    job range{0, 0};
  };

  bool queue_job(client& c, uint64_t first, uint64_t end);
  bool runs_already(const client& c, uint64_t first, uint64_t end) const;
  void enter_line(client& c);
  void leave_line(client& c);
  void start_thread_if_wanted();
  bool wake_if_wanted();
  void run(size_t index);

  const unsigned max_threads_;
  mutable std::mutex lock_;
  std::condition_variable work_queued_;  // a job was queued, or the pool stops
  std::condition_variable work_ended_;   // a job of a leaving client ended
  std::unordered_map<uint64_t, std::unique_ptr<client>> clients_;
  client* line_front_ = nullptr;
  client* line_back_ = nullptr;
  size_t queued_ = 0;  // jobs in all queues
  std::vector<std::thread> threads_;
  std::vector<running_job> running_;  // one for each thread that may be started
  unsigned idle_ = 0;                 // threads waiting for a job
  unsigned woken_ = 0;                // of those, the ones woken that have not yet taken the lock
  bool start_refused_ = false;
  bool stopping_ = false;
  uint64_t next_client_ = 1;
};

}  // namespace mivex
