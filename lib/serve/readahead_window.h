// How deep a reader reads ahead, learnt from its source as it goes.
//
// Read-ahead keeps a few threads inflating blocks before they are asked for. Over a
// page-cached file a block's compressed bytes come in microseconds and the threads are
// busy inflating: jobs of one block each keep them all at work. Over a distant source
// (a web server, a plugin behind nbdkit's delay filter) each read of the source costs a
// round trip, and threads that fetch a block at a time spend it waiting: the link is
// filled only when enough bytes are asked for at once.
//
// So the jobs' source reads and inflations are timed. A read's time is taken as a delay
// that every read pays plus a time per byte, fitted over the recent reads (a least-squares
// line through moving averages), so that a job made longer, whose read takes longer for
// its bytes alone, does not make the source look slower. A job then fetches, in one read,
// the blocks that take about twice that delay to bring in and inflate, so that a thread's
// wait is repaid by the work it brings; and a stream is read ahead by as many blocks as
// all the threads hold in such jobs at once: the pool's rate times the source's delay,
// twice over, a bandwidth-delay product. Both stay within the bounds set at configure (a
// share of the cache); until the first timings come, jobs are of one block and the window
// of one block a thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace mivex {

// How far ahead the compressed streams of a sequential stream are fetched from a distant
// source, apart from the blocks inflated ahead of it (see readahead_fetches.h), and in how
// many requests at once.
//
// A source a round trip away gives a stream its bytes at most at the rate of the bytes in
// flight over that round trip. So the bytes fetched ahead are four times what the source
// has lately given in a round trip. The rate is measured over stretches of two round trips
// and lags the window by about one, so while the window bounds the rate it doubles each
// round trip; once something else does (the link, the inflating, the reader), it stays at
// about twice that bandwidth-delay product. It is half the room at the least (a stream
// starts there, and a pause of the reader does not bring it back to a crawl), and stays
// within the room given it. The requests are of at least MIN_REQUEST_BYTES, as many as
// that makes of the window up to the requests that may be in flight, which share it.
struct fetch_plan {
  uint64_t window_bytes = 0;   // 0: the source is near; nothing is fetched apart
  unsigned requests = 0;       // in flight at once
  uint64_t request_bytes = 0;  // each, about
};

// `rate`: bytes a second lately (0: not known yet); `delay_ns`: a request's time lately
// (0: none made yet); `room_bytes`: the memory the fetched streams may take.
fetch_plan plan_fetches(double rate, uint64_t delay_ns, uint64_t room_bytes, unsigned max_requests);

// Below this a source counts as near: inflating jobs alone keep up with it.
constexpr uint64_t FAR_DELAY_NS = 2000000;
constexpr uint64_t MIN_REQUEST_BYTES = 1 << 20;

class readahead_window {
 public:
  // A stream reads ahead `base_blocks` at the least and `max_blocks` at the most, on
  // `threads` threads that share one reader's jobs; its blocks' streams take
  // `stream_bytes` on average. Set before the first read.
  void configure(uint64_t base_blocks, uint64_t max_blocks, unsigned threads,
                 uint64_t stream_bytes);

  // One read of `bytes` of a job's compressed bytes, and how long it took.
  void note_fetch(uint64_t bytes, uint64_t nanoseconds);
  // The inflating of one block from bytes in memory, and how long it took.
  void note_inflate(uint64_t nanoseconds);

  // Blocks a job fetches in one read of the source: 1 until the source's delay is known
  // to outweigh inflating a block.
  uint64_t job_blocks() const;
  // Blocks a sequential stream is read ahead of its last read. Until the source has been
  // timed, one block for each thread: the jobs asked for before that are of one block, and
  // a slow source would hold a whole window of them for many round trips.
  uint64_t window_blocks() const;
  // The delay every read of the source pays, as fitted; negative before the first timing.
  double delay_ns() const { return delay_ns_.load(std::memory_order_relaxed); }

  // The most blocks a job fetches, whatever the source's delay.
  static constexpr uint64_t MAX_JOB_BLOCKS = 64;

 private:
  // Moving averages of the reads' sizes and times, and of their squares and products.
  struct fetch_fit {
    double bytes = 0;
    double ns = 0;
    double bytes_squared = 0;
    double bytes_ns = 0;
    bool any = false;
  };

  uint64_t base_blocks_ = 0;
  uint64_t max_blocks_ = 0;
  unsigned threads_ = 1;
  double stream_bytes_ = 0;
  mutable std::mutex lock_;  // the fit; taken once a job, never while reading
  fetch_fit fit_;
  void work_out_job_blocks();

  std::atomic<double> delay_ns_{-1};     // from the fit; -1: no fetch timed yet
  std::atomic<double> per_byte_ns_{0};   // from the fit
  std::atomic<uint64_t> inflate_ns_{0};  // 0: no inflation timed yet
  std::atomic<uint64_t> job_blocks_{1};  // worked out again at each timing noted
};

}  // namespace mivex
