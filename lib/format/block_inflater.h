// Checking one compressed block of an untrusted image while inflating it.
//
// A block must be exactly one complete zlib stream that fills its whole range in the
// file and inflates to exactly the block size. Neither the range nor the block size
// can be trusted to be small, so the inflater never holds a block: its compressed
// bytes come in pieces of any size, and what they inflate to goes into whatever room
// the caller offers, a piece at a time, while the inflater counts.
#pragma once

#include <zlib.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace mivex {

enum class inflate_step {
  need_input,   // every byte given so far is used up; give the next piece
  output_full,  // the room offered is full; take it and offer more
  done,         // the block is sound, and the last output has been handed out
  damaged,      // the block is not sound; damage() says why
};

class block_inflater {
 public:
  block_inflater() = default;
  ~block_inflater();
  block_inflater(const block_inflater&) = delete;
  block_inflater& operator=(const block_inflater&) = delete;

  // Starts a block whose range holds `compressed_length` bytes and which must inflate
  // to `blocksize` bytes. The block's start offset only goes into messages.
  void start(uint32_t blocksize, uint64_t compressed_length, uint64_t start_offset);

  // Hands over the next `length` bytes of the block's range; they must stay in place
  // until the inflater asks for more.
  void give_input(const uint8_t* data, size_t length);

  // Inflates into `out`, which has room for `room` bytes (at least 1). `*produced` is
  // set to the bytes placed there, which are valid whatever the step returned.
  inflate_step run(uint8_t* out, size_t room, size_t* produced);

  // Checks a whole block held in memory, inflating it into `out`, which has room for
  // the block size. Returns done or damaged.
  inflate_step inflate_whole(const uint8_t* in, size_t length, uint8_t* out, uint32_t blocksize,
                             uint64_t start_offset);

  // After run() returned damaged: what is wrong, as a sentence without a full stop.
  const std::string& damage() const { return damage_; }

  // Whether the last failure was zlib's lack of memory rather than the block's fault: a
  // reader tries such a block again instead of taking it for damaged.
  bool short_of_memory() const { return short_of_memory_; }

  // Bytes inflated so far for the current block.
  uint64_t inflated() const { return inflated_; }

 private:
  bool ensure_stream();
  inflate_step fail(std::string why);
  inflate_step fail_for_memory();
  inflate_step finish_stream();

  z_stream stream_{};
  bool stream_ready_ = false;
  uint32_t blocksize_ = 0;
  uint64_t compressed_length_ = 0;
  uint64_t start_offset_ = 0;
  uint64_t given_ = 0;                // bytes of the range handed over so far
  const uint8_t* next_in_ = nullptr;  // the unused part of the last piece
  uint64_t pending_ = 0;
  uint64_t inflated_ = 0;  // bytes the stream has produced so far
  bool failed_ = false;
  bool short_of_memory_ = false;
  std::string damage_;
};

}  // namespace mivex
