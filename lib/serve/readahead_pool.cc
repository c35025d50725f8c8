#include "lib/serve/readahead_pool.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace mivex {

readahead_pool::readahead_pool(unsigned threads) : max_threads_(threads), running_(threads) {}

readahead_pool::~readahead_pool() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_queued_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

uint64_t readahead_pool::join(work_function work) {
  if (!work) {
    return 0;  // nothing a thread could call
  }
  std::lock_guard<std::mutex> guard(lock_);
  try {
    auto c = std::make_unique<client>();
    c->work = std::move(work);
    uint64_t id = next_client_;
    clients_.emplace(id, std::move(c));
    ++next_client_;
    return id;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

bool readahead_pool::ask(uint64_t client_id, uint64_t first, uint64_t end) {
  return ask_jobs(client_id, first, end, end > first ? end - first : 1);
}

bool readahead_pool::ask_jobs(uint64_t client_id, uint64_t first, uint64_t end,
                              uint64_t job_blocks) {
  if (first >= end || max_threads_ == 0 || job_blocks == 0) {
    return false;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = clients_.find(client_id);
    // With no thread to be had, a queued job would never run: nothing is queued.
    bool no_thread = threads_.empty() && start_refused_;
    if (stopping_ || it == clients_.end() || it->second->leaving || no_thread) {
      return false;
    }
    bool queued = false;
    for (uint64_t k = first; k < end; k += job_blocks) {
      queued |= queue_job(*it->second, k, std::min(k + job_blocks, end));
    }
    if (!queued) {
      return false;
    }
    wake = wake_if_wanted();
  }
  if (wake) {
    work_queued_.notify_one();
  }
  return true;
}

// Under the lock: whether to wake a thread waiting for work, which is then counted as
// woken; or, with none to wake, one more thread is started where the jobs want it.
bool readahead_pool::wake_if_wanted() {
  if (idle_ > woken_) {
    ++woken_;
    return true;
  }
  start_thread_if_wanted();
  return false;
}

bool readahead_pool::queue_job(client& c, uint64_t first, uint64_t end) {
  for (size_t i = 0; i < c.size; ++i) {
    const job& queued = c.queue[(c.head + i) % QUEUE_JOBS];
    if (first >= queued.first && end <= queued.end) {
      return false;  // asked for already
    }
  }
  if (c.size == QUEUE_JOBS || runs_already(c, first, end)) {
    return false;
  }
  c.queue[(c.head + c.size) % QUEUE_JOBS] = job{first, end};
  ++c.size;
  ++queued_;
  enter_line(c);
  return true;
}

bool readahead_pool::runs_already(const client& c, uint64_t first, uint64_t end) const {
  for (const running_job& r : running_) {
    if (r.owner == &c && first >= r.range.first && end <= r.range.end) {
      return true;
    }
  }
  return false;
}

void readahead_pool::enter_line(client& c) {
  if (c.in_line) {
    return;
  }
  c.in_line = true;
  c.line_next = nullptr;
  c.line_prev = line_back_;
  if (line_back_ != nullptr) {
    line_back_->line_next = &c;
  } else {
    line_front_ = &c;
  }
  line_back_ = &c;
}

void readahead_pool::leave_line(client& c) {
  if (!c.in_line) {
    return;
  }
  (c.line_prev != nullptr ? c.line_prev->line_next : line_front_) = c.line_next;
  (c.line_next != nullptr ? c.line_next->line_prev : line_back_) = c.line_prev;
  c.line_prev = c.line_next = nullptr;
  c.in_line = false;
}

void readahead_pool::start_thread_if_wanted() {
  // One more thread when the queued jobs outnumber the idle ones, until the bound. A job
  // queued when the first thread cannot be started stays until its client leaves, and no
  // later one is queued.
  if (threads_.size() < max_threads_ && !start_refused_ && queued_ > idle_) {
    try {
      size_t index = threads_.size();
      threads_.emplace_back([this, index] { run(index); });
    } catch (const std::system_error&) {
      start_refused_ = true;
    } catch (const std::bad_alloc&) {
      start_refused_ = true;
    }
  }
}

void readahead_pool::run(size_t index) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    ++idle_;
    while (!stopping_ && line_front_ == nullptr) {
      work_queued_.wait(guard);
    }
    --idle_;
    // Whoever comes first takes the job a wake-up was meant for.
    if (woken_ > 0) {
      --woken_;
    }
    if (stopping_) {
      return;
    }
    // The client at the front gets one job, and goes to the back if it has more.
    client& c = *line_front_;
    leave_line(c);
    job next = c.queue[c.head];
    c.head = (c.head + 1) % QUEUE_JOBS;
    --c.size;
    --queued_;
    if (c.size > 0) {
      enter_line(c);
    }
    ++c.running;
    running_[index] = running_job{&c, next};
    // The jobs left behind are this thread's to hand on, off the readers' path.
    bool wake = line_front_ != nullptr && wake_if_wanted();
    guard.unlock();
    if (wake) {
      work_queued_.notify_one();
    }
    c.work(next.first, next.end);
    guard.lock();
    running_[index] = running_job{};
    --c.running;
    if (c.leaving && c.running == 0) {
      work_ended_.notify_all();
    }
  }
}

void readahead_pool::leave(uint64_t client_id) {
  std::unique_ptr<client> gone;
  {
    std::unique_lock<std::mutex> guard(lock_);
    auto it = clients_.find(client_id);
    if (it == clients_.end()) {
      return;
    }
    client& c = *it->second;
    c.leaving = true;
    queued_ -= c.size;
    c.size = 0;
    leave_line(c);
    work_ended_.wait(guard, [&] { return c.running == 0; });
    // Others may have joined while this waited, moving the table's entries.
    it = clients_.find(client_id);
    gone = std::move(it->second);
    clients_.erase(it);
  }
  // The work function goes without the lock: what it holds is the caller's.
}

unsigned readahead_pool::threads_started() const {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<unsigned>(threads_.size());
}

}  // namespace mivex
