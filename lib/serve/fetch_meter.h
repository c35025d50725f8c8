// What fetching compressed bytes from a reader's source has cost: the bytes that came, the
// requests made, and how long they took; and, for read-ahead to size itself by, what a
// request takes lately and the rate at which bytes come.
//
// The times go into a histogram of fixed size with log-scale buckets, eight to each power
// of two, so that any percentile is known within a sixteenth of its value, from a
// nanosecond to centuries, in 4 KiB. Each bucket is an atomic counter: threads note their
// fetches with relaxed additions, and take no lock; a snapshot read while fetches go on
// may miss the last few.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "lib/serve/image_source.h"

namespace mivex {

class latency_histogram {
 public:
  static constexpr size_t SUB_BUCKETS = 8;  // to each power of two
  static constexpr size_t BUCKETS = SUB_BUCKETS * 62;

  void note(uint64_t nanoseconds);

  // The value below which `share` (0 to 1) of those noted lie, as the middle of its
  // bucket; 0 when nothing has been noted.
  uint64_t percentile(double share) const;

  // The bucket of a value, and the lowest value and the width of a bucket.
  static size_t bucket_of(uint64_t value);
  static uint64_t bucket_low(size_t bucket);
  static uint64_t bucket_width(size_t bucket);

 private:
  std::atomic<uint64_t> counts_[BUCKETS] = {};
};

struct fetch_figures {
  uint64_t bytes = 0;      // that came from the source
  uint64_t requests = 0;   // calls to the source, whether they gave bytes or failed
  uint64_t median_ns = 0;  // of the calls' times; 0 before the first
  uint64_t p99_ns = 0;
};

class fetch_meter {
 public:
  // Reads through `source`, and notes what came and how long it took.
  int64_t fetch(const read_at_function& source, uint8_t* buffer, size_t length, uint64_t offset);

  // Notes a fetch made elsewhere: what it returned (bytes, or -errno) and its time.
  void note(int64_t got, uint64_t nanoseconds);

  fetch_figures figures() const;

  // A moving average of the requests' times, the shortest of the recent ones weighing
  // most (a request that brings many bytes takes longer for its bytes alone); 0 before
  // the first.
  uint64_t recent_delay_ns() const { return recent_delay_ns_.load(std::memory_order_relaxed); }
  // Bytes a second the source has given over the last stretches of at least two round
  // trips (and at least RATE_STRETCH_NS) in which bytes came, each new one weighing half;
  // 0 until one has passed.
  double recent_rate() const { return recent_rate_.load(std::memory_order_relaxed); }

  static constexpr uint64_t RATE_STRETCH_NS = 2000000;
  // The time within which the quickest tenth of the fetches came: about the source's round
  // trip, since the small fetches (a header, an index page) take little more. 0 before the
  // first.
  uint64_t round_trip_ns() const { return latencies_.percentile(0.1); }

 private:
  void note_rate(uint64_t nanoseconds);

  std::atomic<uint64_t> bytes_{0};
  std::atomic<uint64_t> requests_{0};
  latency_histogram latencies_;
  std::atomic<uint64_t> recent_delay_ns_{0};
  std::atomic<double> recent_rate_{0};
  // The stretch being measured: taken by one noting thread at a time, skipped by others.
  std::mutex stretch_lock_;
  bool stretch_open_ = false;
  uint64_t stretch_start_ns_ = 0;
  uint64_t stretch_start_bytes_ = 0;
  uint64_t stretch_last_ns_ = 0;
};

}  // namespace mivex
