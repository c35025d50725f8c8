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
//
// The same compressor can instead hand a block to libdeflate, whose zlib streams any
// zlib inflates alike; it makes them faster and smaller, always from the one whole
// buffer, so the stream depends on nothing but the block and the level.
#pragma once

#include <zlib.h>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

struct libdeflate_compressor;

namespace mivex {

// The library that makes each block's zlib stream.
enum class compressor_kind { zlib, libdeflate };

// The levels libdeflate offers; zlib's are -1 to 9.
constexpr int LIBDEFLATE_MIN_LEVEL = 1;
constexpr int LIBDEFLATE_MAX_LEVEL = 12;

class block_compressor {
 public:
  block_compressor() = default;
  ~block_compressor();
  block_compressor(const block_compressor&) = delete;
  block_compressor& operator=(const block_compressor&) = delete;

  // Same contract as compress2: on entry *dest_length is the room at dest, on return
  // the stream's length; the result is a zlib return code.
  int compress(uint8_t* dest, uLongf* dest_length, const uint8_t* source, uLong source_length,
               int level);

  // The same contract with the library chosen. libdeflate's stream is what
  // libdeflate_zlib_compress makes of the whole source with room to spare; when it
  // does not fit the room at dest the result is Z_BUF_ERROR and *dest_length 0.
  int compress(uint8_t* dest, uLongf* dest_length, const uint8_t* source, uLong source_length,
               compressor_kind kind, int level);

 private:
  int compress_with_libdeflate(uint8_t* dest, uLongf* dest_length, const uint8_t* source,
                               uLong source_length, int level);
  bool prepare_libdeflate(int level);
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

  libdeflate_compressor* deflater_ = nullptr;  // made for deflater_level_ on first use
  int deflater_level_ = 0;
  std::unique_ptr<uint8_t[]> scratch_;  // libdeflate's output when the caller's room is tight
  size_t scratch_size_ = 0;
};

}  // namespace mivex
