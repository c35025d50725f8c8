// Noticing reads that follow one another through an image, so that the blocks ahead of
// them can be inflated before they are asked for.
//
// A few streams are followed at once, so that several sequential readers (a copy and a
// mount's own read-ahead, say) each get theirs; reads in flight together may arrive out of
// order (once a stream is seen, several reads behind or beyond the furthest) and still
// count. Only a read that goes past a stream's last one makes it one: a block read again
// and again is no stream. A read of several blocks that starts where the one before it
// ended makes a stream at once, at its second read; any other, only with a third. Lock-free: a
// lost update only costs a read-ahead.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace mivex {

// Blocks [first, end) to inflate ahead; empty when first == end.
struct block_range {
  uint64_t first = 0;
  uint64_t end = 0;
};

// How far ahead of a stream its compressed streams are fetched apart (beyond the window of
// blocks inflated ahead): `blocks` past its last read, asked for once `step` are wanted,
// and no more than `room` past what was asked for already.
struct stream_reach {
  uint64_t blocks = 0;
  uint64_t step = 1;
  uint64_t room = 0;
};

class access_streams {
 public:
  // Follows reads of an image of `block_count` blocks; set before the first read.
  void configure(uint64_t block_count) { block_count_ = block_count; }

  // Notes a read of blocks first to last, for streams read `window` blocks ahead (0:
  // never; it may change from one read to the next as the source is learnt). Returns
  // whether it continues a stream whose blocks are being read ahead; `*ahead` is what to
  // ask for now: nothing until `step` blocks (at most half the window) are wanted, so
  // that what is asked for makes whole jobs and the window stays nearly full. With
  // `reach`, `*far` is what to fetch apart now, likewise.
  bool note(uint64_t first, uint64_t last, uint64_t window, uint64_t step, block_range* ahead,
            const stream_reach* reach = nullptr, block_range* far = nullptr);

  // Only blocks before `reached` of the last `*far` that note gave were fetched apart (the
  // room ran out): the rest are asked for again with later reads.
  void fetched_only_to(const block_range& far, uint64_t reached);

 private:
  struct stream {
    std::atomic<uint64_t> next{UINT64_MAX};  // the block after the last one read
    std::atomic<uint64_t> ahead{0};          // blocks before this one have been asked for
    std::atomic<uint64_t> fetched{0};        // and fetched apart
    std::atomic<uint32_t> runs{0};           // reads that continued the stream
  };
  static constexpr size_t STREAMS = 8;
  // A read this many of its own lengths behind or beyond a stream's last is still of it,
  // once it is seen to be one (before, one length): the kernel's read-ahead of a mount has
  // many reads in flight, which come in any order.
  static constexpr uint64_t OUT_OF_ORDER_SPANS = 8;

  static bool goes_on(stream& s, uint64_t first, uint64_t last, uint64_t next);
  static bool reach_further(stream& s, uint64_t first, uint64_t last, const stream_reach& reach,
                            uint64_t block_count, block_range* far);

  uint64_t block_count_ = 0;
  stream streams_[STREAMS];
};

}  // namespace mivex
