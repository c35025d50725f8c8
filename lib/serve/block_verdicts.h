// What a reader has learnt about its blocks' compressed bytes, one byte a block: which
// are known to inflate to zeros, and which were found damaged.
//
// An all-zero block takes no inflating and no room in the cache once one like it has been
// seen: the stream of an inflated block found all zeros is kept (a few such streams, each
// short), and a block whose compressed bytes equal one of them is answered with zeros.
// Each block is compared with the streams once, not at every read and every extents
// query. With a manifest, a block is a zero block only when its digest is also that of
// the block the zero stream was learnt from: equal bytes that the manifest does not
// record as the block's are left to the inflating, which finds them damaged. A damaged block is
// remembered so that it is never inflated again, nor reported twice. Bytes that could not be read,
// or came short, leave no mark: they are read again.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/serve/image_index.h"

namespace mivex {

class block_verdicts {
 public:
  // Takes one byte for each of `block_count` blocks. Returns false when the memory cannot
  // be had.
  bool allocate(uint64_t block_count);
  // Matches zero blocks with the digests of `pins` as well (null: none); set before any
  // stream is learnt.
  void pin_to(const manifest* pins) { pins_ = pins; }

  // Whether a known zero stream is `length` bytes long, so that a block of that length
  // may be one.
  bool has_zero_stream_of(size_t length) const;

  // Whether block `block` is a known zero block: 1 or 0, or -EIO when its bytes cannot
  // be read through `source`.
  int matches_zero_stream(const image_index& index, uint64_t block, const read_at_function& source);

  // Whether block `block` was found to be a zero block already; nothing is read.
  bool known_zero(uint64_t block) const;

  // Whether block `block` may be a zero block and has not been compared yet with the
  // zero streams known now: its bytes are wanted for that.
  bool zero_unsettled(const image_index& index, uint64_t block) const;

  // matches_zero_stream with the block's compressed bytes at hand (read with others').
  int match_zero_stream(const image_index& index, uint64_t block, const uint8_t* stream);

  // Keeps `stream`, block `block`'s found sound, as a zero block's when it is short and
  // `inflated` (the block size) is all zeros.
  void learn_zero_stream(const image_index& index, uint64_t block, const uint8_t* stream,
                         const uint8_t* inflated);

  bool damaged(uint64_t block) const;
  // Marks the block damaged. Returns true only the first time, to report it once.
  bool mark_damaged(uint64_t block);

 private:
  bool is_zero_stream(unsigned i, const uint8_t* stream, size_t length, uint64_t block) const;

  std::unique_ptr<std::atomic<uint8_t>[]> verdicts_;
  const manifest* pins_ = nullptr;

  // Streams that inflate to an all-zero block. Entries below the count never change.
  static constexpr unsigned ZERO_STREAMS = 4;
  std::vector<uint8_t> zero_streams_[ZERO_STREAMS];
  uint64_t zero_stream_blocks_[ZERO_STREAMS] = {};  // the block each was learnt from
  std::atomic<unsigned> zero_stream_count_{0};
  std::mutex zero_learning_;
};

}  // namespace mivex
