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
  // Reads ahead `window` blocks (0: never) of an image of `block_count` blocks; set
  // before the first read.
  void configure(uint64_t window, uint64_t block_count) {
    window_ = window;
    block_count_ = block_count;
  }

  uint64_t window() const { return window_; }

  // Notes a read of blocks first to last. Returns whether it continues a stream whose
  // blocks are being read ahead; `*ahead` is what to ask for now, half a window at a time.
  bool note(uint64_t first, uint64_t last, block_range* ahead);

 private:
  struct stream {
    std::atomic<uint64_t> next{UINT64_MAX};  // the block after the last one read
    std::atomic<uint64_t> ahead{0};          // blocks before this one have been asked for
    std::atomic<uint32_t> runs{0};           // reads that continued the stream
  };
  static constexpr size_t STREAMS = 8;

  uint64_t window_ = 0;
  uint64_t block_count_ = 0;
  stream streams_[STREAMS];
};

}  // namespace mivex
