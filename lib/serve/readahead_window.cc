#include "lib/serve/readahead_window.h"

#include <algorithm>
#include <cmath>

namespace mivex {

namespace {

// Each new sample takes a sixteenth of the weight: a few odd reads do not swing the
// window, and a changed source moves it within a few dozen.
constexpr double WEIGHT = 1.0 / 16;

double moved(double average, double sample) {
  return average + (sample - average) * WEIGHT;
}

}  // namespace

fetch_plan plan_fetches(double rate, uint64_t delay_ns, uint64_t room_bytes,
                        unsigned max_requests) {
  fetch_plan plan;
  if (delay_ns < FAR_DELAY_NS || max_requests == 0 || room_bytes < MIN_REQUEST_BYTES) {
    return plan;
  }
  double room = static_cast<double>(room_bytes);
  double wanted = std::max(4 * rate * static_cast<double>(delay_ns) / 1e9, room / 2);
  double window = std::clamp(wanted, static_cast<double>(MIN_REQUEST_BYTES), room);
  plan.window_bytes = static_cast<uint64_t>(window);
  plan.requests = static_cast<unsigned>(
      std::clamp<uint64_t>(plan.window_bytes / MIN_REQUEST_BYTES, 1, max_requests));
  plan.request_bytes = (plan.window_bytes + plan.requests - 1) / plan.requests;
  return plan;
}

void readahead_window::configure(uint64_t base_blocks, uint64_t max_blocks, unsigned threads,
                                 uint64_t stream_bytes) {
  max_blocks_ = max_blocks;
  base_blocks_ = std::min(base_blocks, max_blocks);
  threads_ = std::max(threads, 1u);
  stream_bytes_ = static_cast<double>(stream_bytes);
}

void readahead_window::note_fetch(uint64_t bytes, uint64_t nanoseconds) {
  double n = static_cast<double>(bytes);
  double t = static_cast<double>(nanoseconds);
  std::lock_guard<std::mutex> guard(lock_);
  if (!fit_.any) {
    fit_ = fetch_fit{n, t, n * n, n * t, true};
  } else {
    fit_.bytes = moved(fit_.bytes, n);
    fit_.ns = moved(fit_.ns, t);
    fit_.bytes_squared = moved(fit_.bytes_squared, n * n);
    fit_.bytes_ns = moved(fit_.bytes_ns, n * t);
  }
  // Time per byte, and the delay every read pays: the line through the averages. With
  // reads all of about one size there is no slope to see, and the whole time is taken for
  // delay, which can only make jobs longer than they need be, up to their bound.
  double spread = fit_.bytes_squared - fit_.bytes * fit_.bytes;
  double per_byte = 0;
  if (spread > 0.0001 * fit_.bytes * fit_.bytes) {
    per_byte = std::max((fit_.bytes_ns - fit_.bytes * fit_.ns) / spread, 0.0);
  }
  delay_ns_.store(std::clamp(fit_.ns - per_byte * fit_.bytes, 0.0, fit_.ns),
                  std::memory_order_relaxed);
  per_byte_ns_.store(per_byte, std::memory_order_relaxed);
  work_out_job_blocks();
}

void readahead_window::work_out_job_blocks() {
  double delay = delay_ns_.load(std::memory_order_relaxed);
  uint64_t inflate = inflate_ns_.load(std::memory_order_relaxed);
  if (delay < 0 || inflate == 0) {
    return;
  }
  double per_block =
      static_cast<double>(inflate) + per_byte_ns_.load(std::memory_order_relaxed) * stream_bytes_;
  double wanted = std::ceil(2 * delay / std::max(per_block, 1.0));
  // All the threads' jobs together stay within the deepest window.
  double most =
      static_cast<double>(std::clamp<uint64_t>(max_blocks_ / threads_, 1, MAX_JOB_BLOCKS));
  job_blocks_.store(static_cast<uint64_t>(std::clamp(wanted, 1.0, most)),
                    std::memory_order_relaxed);
}

void readahead_window::note_inflate(uint64_t nanoseconds) {
  // Lock-free: a lost update only delays the learning.
  uint64_t average = inflate_ns_.load(std::memory_order_relaxed);
  uint64_t sample = std::max<uint64_t>(nanoseconds, 1);
  uint64_t next =
      average == 0
          ? sample
          : static_cast<uint64_t>(moved(static_cast<double>(average), static_cast<double>(sample)));
  inflate_ns_.store(std::max<uint64_t>(next, 1), std::memory_order_relaxed);
  work_out_job_blocks();
}

uint64_t readahead_window::job_blocks() const {
  return job_blocks_.load(std::memory_order_relaxed);
}

uint64_t readahead_window::window_blocks() const {
  bool timed = delay_ns_.load(std::memory_order_relaxed) >= 0 &&
               inflate_ns_.load(std::memory_order_relaxed) > 0;
  if (!timed) {
    return std::min<uint64_t>(threads_, max_blocks_);
  }
  return std::clamp<uint64_t>(job_blocks() * threads_, base_blocks_, max_blocks_);
}

}  // namespace mivex
