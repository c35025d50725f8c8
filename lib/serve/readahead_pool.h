// One bounded pool of threads that inflate blocks ahead of the readers, shared by every
// reader of a program, so that the threads a program runs do not grow with the images it
// serves.
//
// A reader joins the pool with the work it wants done (inflating a range of its blocks),
// and asks for ranges as it sees sequential reads. Each client has a short queue of its
// own; the threads serve the clients in turn, one job each, so that one busy reader does
// not starve the others. A range within one already queued is not queued again; adjacent
// ranges stay apart, so that the threads share a sequential reader's window.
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
  // it is leaving, or when the pool has no thread.
  void ask(uint64_t client, uint64_t first, uint64_t end);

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

  bool queue_job(client& c, uint64_t first, uint64_t end);
  void enter_line(client& c);
  void leave_line(client& c);
  void start_thread_if_wanted();
  void run();

  const unsigned max_threads_;
  mutable std::mutex lock_;
  std::condition_variable work_queued_;  // a job was queued, or the pool stops
  std::condition_variable work_ended_;   // a job of a leaving client ended
  std::unordered_map<uint64_t, std::unique_ptr<client>> clients_;
  client* line_front_ = nullptr;
  client* line_back_ = nullptr;
  size_t queued_ = 0;  // jobs in all queues
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;  // threads waiting for a job
  bool start_refused_ = false;
  bool stopping_ = false;
  uint64_t next_client_ = 1;
};

}  // namespace mivex
