// Noticing reads that follow one another through an image, so that the blocks ahead of
// them can be inflated before they are asked for.
//
// A few streams are followed at once, so that several sequential readers (a copy and a
// mount's own read-ahead, say) each get theirs; reads in flight together may arrive a
// little out of order and still count. Lock-free: a lost update only costs a read-ahead.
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

class access_streams {
 public:
  // Follows reads of an image of `block_count` blocks; set before the first read.
  void configure(uint64_t block_count) { block_count_ = block_count; }

  // Notes a read of blocks first to last, for streams read `window` blocks ahead (0:
  // never; it may change from one read to the next as the source is learnt). Returns
  // whether it continues a stream whose blocks are being read ahead; `*ahead` is what to
  // ask for now: nothing until `step` blocks (at most half the window) are wanted, so
  // that what is asked for makes whole jobs and the window stays nearly full.
  bool note(uint64_t first, uint64_t last, uint64_t window, uint64_t step, block_range* ahead);

 private:
  struct stream {
    std::atomic<uint64_t> next{UINT64_MAX};  // the block after the last one read
    std::atomic<uint64_t> ahead{0};          // blocks before this one have been asked for
    std::atomic<uint32_t> runs{0};           // reads that continued the stream
  };
  static constexpr size_t STREAMS = 8;

  uint64_t block_count_ = 0;
  stream streams_[STREAMS];
};

}  // namespace mivex
