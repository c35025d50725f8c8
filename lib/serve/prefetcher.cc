#include "lib/serve/prefetcher.h"

#include <algorithm>
#include <chrono>
#include <system_error>

namespace mivex {

namespace {

constexpr uint32_t NOT_IN_TRACE = UINT32_MAX;

// A job's blocks, at most: what the reader reads at once for read-ahead.
constexpr uint64_t MAX_JOB_BLOCKS = 64;

// How often a job waiting for the reads to catch up looks again, rather than being woken
// by every read.
constexpr auto CATCH_UP_WAIT = std::chrono::milliseconds(20);

}  // namespace

prefetcher::prefetcher(random_reader* reader, const block_trace& trace, unsigned requests,
                       uint64_t lead_blocks)
    : reader_(reader),
      jobs_(plan(trace)),
      blocks_(trace.entries.size()),
      requests_(requests),
      lead_blocks_(lead_blocks) {
  position_of_.assign(reader->block_count(), NOT_IN_TRACE);
  for (size_t k = 0; k < trace.entries.size(); ++k) {
    position_of_[trace.entries[k].block] = static_cast<uint32_t>(k);
  }
}

prefetcher::prefetcher(random_reader* reader, unsigned requests, std::function<bool()> go_on)
    : reader_(reader),
      jobs_(plan_whole(reader->block_count())),
      blocks_(reader->block_count()),
      requests_(requests),
      lead_blocks_(UINT64_MAX),
      to_store_(true),
      go_on_(std::move(go_on)) {}

prefetcher::~prefetcher() {
  stop();
}

std::vector<prefetcher::job> prefetcher::plan(const block_trace& trace) {
  std::vector<job> jobs;
  for (size_t k = 0; k < trace.entries.size(); ++k) {
    uint64_t block = trace.entries[k].block;
    if (!jobs.empty() && jobs.back().end == block && block - jobs.back().first < MAX_JOB_BLOCKS) {
      jobs.back().end = block + 1;
    } else {
      jobs.push_back({block, block + 1, k});
    }
  }
  return jobs;
}

std::vector<prefetcher::job> prefetcher::plan_whole(uint64_t block_count) {
  std::vector<job> jobs;
  for (uint64_t first = 0; first < block_count; first += MAX_JOB_BLOCKS) {
    jobs.push_back({first, std::min(block_count, first + MAX_JOB_BLOCKS), first});
  }
  return jobs;
}

bool prefetcher::start() {
  for (unsigned k = 0; k < requests_; ++k) {
    try {
      threads_.emplace_back([this] { run(); });
    } catch (const std::system_error&) {
      break;
    }
  }
  return !threads_.empty();
}

void prefetcher::note_read(uint64_t first, uint64_t end) {
  if (to_store_) {
    return;
  }
  uint64_t furthest = 0;
  for (uint64_t block = first; block < end && block < position_of_.size(); ++block) {
    if (position_of_[block] != NOT_IN_TRACE && position_of_[block] + 1u > furthest) {
      furthest = position_of_[block] + 1u;
    }
  }
  uint64_t reached = reached_.load(std::memory_order_relaxed);
  while (furthest > reached && !reached_.compare_exchange_weak(reached, furthest)) {
  }
}

void prefetcher::stop() {
  {
    std::lock_guard<std::mutex> held(lock_);
    stopping_ = true;
  }
  woken_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
  threads_.clear();
}

prefetch_stats prefetcher::stats() const {
  return {jobs_.size(), done_.load(), blocks_};
}

// Whether the job at `position` may run: false once stopping.
bool prefetcher::wait_for_room(uint64_t position) {
  if (to_store_) {
    // Asked of every job, so that a store that cannot take more ends them all.
    if (given_up_.load() || (go_on_ && !go_on_())) {
      given_up_.store(true);
      return false;
    }
    std::lock_guard<std::mutex> held(lock_);
    return !stopping_;
  }
  std::unique_lock<std::mutex> held(lock_);
  while (!stopping_ && position >= reached_.load() + lead_blocks_) {
    woken_.wait_for(held, CATCH_UP_WAIT);
  }
  return !stopping_;
}

void prefetcher::run() {
  for (;;) {
    uint64_t k = next_job_.fetch_add(1);
    if (k >= jobs_.size() || !wait_for_room(jobs_[k].position)) {
      return;
    }
    if (to_store_) {
      reader_->keep_ahead(jobs_[k].first, jobs_[k].end);
      // Asked again once the job is done, so that a store that filled with the last jobs,
      // which all started at once, is still told.
      if (!given_up_.load() && go_on_ && !go_on_()) {
        given_up_.store(true);
      }
    } else {
      reader_->fill_ahead(jobs_[k].first, jobs_[k].end);
    }
    done_.fetch_add(1);
  }
}

}  // namespace mivex
