// One-shot zlib compression of a block, as compress2 does it, without its cost of
// fresh memory for every call.
//
// compress2 sets up a deflate stream, runs it once and tears it down; the stream's
// quarter megabyte of state comes from malloc each time, and with many threads the
// allocator hands back pages the kernel must fault in again, which costs more system
// time than reading and writing the whole image. Here each call still makes a fresh
// stream, with exactly compress2's steps, so the bytes are the same; only its memory
// comes from an arena that stays with the compressor. A stream that is merely reset
// between blocks would not do: it keeps the previous block's bytes in its window, and
// the match search may look at them past the end of a short block.
#pragma once

#include <zlib.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace mivex {

class block_compressor {
 public:
  block_compressor() = default;
  block_compressor(const block_compressor&) = delete;
  block_compressor& operator=(const block_compressor&) = delete;

  // Same contract as compress2: on entry *dest_length is the room at dest, on return
  // the stream's length; the result is a zlib return code.
  int compress(uint8_t* dest, uLongf* dest_length, const uint8_t* source, uLong source_length,
               int level);

 private:
  static voidpf allocate(voidpf opaque, uInt items, uInt size);
  static void release(voidpf opaque, voidpf address);
  void* take(size_t bytes);
  void reset_arena();

  std::unique_ptr<uint8_t[]> arena_;
  size_t arena_size_ = 0;
  size_t arena_used_ = 0;
  size_t peak_demand_ = 0;  // what one stream asked for at most, arena or not
  size_t demand_ = 0;
  std::vector<std::unique_ptr<uint8_t[]>> overflow_;  // requests the arena could not hold
};

}  // namespace mivex
