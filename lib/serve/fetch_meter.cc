#include "lib/serve/fetch_meter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace mivex {

namespace {

// Values below this have a bucket each; above, a power of two has SUB_BUCKETS.
constexpr uint64_t EXACT_BELOW = latency_histogram::SUB_BUCKETS;
constexpr int SUB_BITS = 3;  // log2 of SUB_BUCKETS

int top_bit(uint64_t value) {
  return 63 - __builtin_clzll(value);
}

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

size_t latency_histogram::bucket_of(uint64_t value) {
  if (value < EXACT_BELOW) {
    return static_cast<size_t>(value);
  }
  int top = top_bit(value);
  uint64_t sub = (value >> (top - SUB_BITS)) & (SUB_BUCKETS - 1);
  return SUB_BUCKETS * static_cast<size_t>(top - SUB_BITS + 1) + static_cast<size_t>(sub);
}

uint64_t latency_histogram::bucket_low(size_t bucket) {
  if (bucket < EXACT_BELOW) {
    return bucket;
  }
  int shift = static_cast<int>(bucket / SUB_BUCKETS) - 1;
  return (SUB_BUCKETS + bucket % SUB_BUCKETS) << shift;
}

uint64_t latency_histogram::bucket_width(size_t bucket) {
  return bucket < EXACT_BELOW ? 1 : uint64_t{1} << (bucket / SUB_BUCKETS - 1);
}

void latency_histogram::note(uint64_t nanoseconds) {
  counts_[bucket_of(nanoseconds)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t latency_histogram::percentile(double share) const {
  uint64_t counts[BUCKETS];
  uint64_t total = 0;
  for (size_t k = 0; k < BUCKETS; ++k) {
    counts[k] = counts_[k].load(std::memory_order_relaxed);
    total += counts[k];
  }
  if (total == 0) {
    return 0;
  }
  // The rank of the value wanted, from 1: the median of 4 values is the second.
  uint64_t rank = static_cast<uint64_t>(std::ceil(share * static_cast<double>(total)));
  rank = rank == 0 ? 1 : rank > total ? total : rank;
  uint64_t seen = 0;
  size_t k = 0;
  for (; k + 1 < BUCKETS; ++k) {
    seen += counts[k];
    if (seen >= rank) {
      break;
    }
  }
  return bucket_low(k) + bucket_width(k) / 2;
}

int64_t fetch_meter::fetch(const read_at_function& source, uint8_t* buffer, size_t length,
                           uint64_t offset) {
  auto began = std::chrono::steady_clock::now();
  int64_t got = source(buffer, length, offset);
  auto spent = std::chrono::steady_clock::now() - began;
  note(got,
       static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
  return got;
}

void fetch_meter::note(int64_t got, uint64_t nanoseconds) {
  requests_.fetch_add(1, std::memory_order_relaxed);
  if (got > 0) {
    bytes_.fetch_add(static_cast<uint64_t>(got), std::memory_order_relaxed);
  }
  latencies_.note(nanoseconds);
  // A shorter time counts at once for half, a longer one for an eighth: the delay every
  // request pays is nearer the short ones. Lock-free; a lost update only slows the learning.
  uint64_t average = recent_delay_ns_.load(std::memory_order_relaxed);
  uint64_t sample = std::max<uint64_t>(nanoseconds, 1);
  uint64_t next = average == 0       ? sample
                  : sample < average ? average - (average - sample) / 2
                                     : average + (sample - average) / 8;
  recent_delay_ns_.store(next, std::memory_order_relaxed);
  if (got > 0) {
    note_rate(now_ns());
  }
}

// A stretch starts with the bytes that end the last one (or the first after a pause), and
// ends at the first that come once it is two round trips long: what came in it, over its length.
void fetch_meter::note_rate(uint64_t now) {
  std::unique_lock<std::mutex> guard(stretch_lock_, std::try_to_lock);
  if (!guard.owns_lock()) {
    return;
  }
  uint64_t bytes = bytes_.load(std::memory_order_relaxed);
  uint64_t shortest = std::max(RATE_STRETCH_NS, 2 * recent_delay_ns());
  // After a pause of several round trips nothing was asked for: no measure of the link.
  bool paused = now - stretch_last_ns_ > 4 * shortest;
  stretch_last_ns_ = now;
  if (!stretch_open_ || paused) {
    stretch_open_ = true;
    stretch_start_ns_ = now;
    stretch_start_bytes_ = bytes;
    return;
  }
  uint64_t length = now - stretch_start_ns_;
  if (length < shortest) {
    return;
  }
  double rate =
      static_cast<double>(bytes - stretch_start_bytes_) * 1e9 / static_cast<double>(length);
  double before = recent_rate_.load(std::memory_order_relaxed);
  recent_rate_.store(before > 0 ? (before + rate) / 2 : rate, std::memory_order_relaxed);
  stretch_start_ns_ = now;
  stretch_start_bytes_ = bytes;
}

fetch_figures fetch_meter::figures() const {
  fetch_figures figures;
  figures.bytes = bytes_.load(std::memory_order_relaxed);
  figures.requests = requests_.load(std::memory_order_relaxed);
  figures.median_ns = latencies_.percentile(0.5);
  figures.p99_ns = latencies_.percentile(0.99);
  return figures;
}

}  // namespace mivex
