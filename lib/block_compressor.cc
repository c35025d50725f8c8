#include "lib/block_compressor.h"

#include <algorithm>
#include <new>

namespace mivex {

namespace {

constexpr size_t ALIGNMENT = alignof(std::max_align_t);

size_t round_up(size_t bytes) {
  return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

}  // namespace

voidpf block_compressor::allocate(voidpf opaque, uInt items, uInt size) {
  return static_cast<block_compressor*>(opaque)->take(size_t{items} * size);
}

void block_compressor::release(voidpf, voidpf) {
  // Everything goes back at once when the next block starts.
}

void* block_compressor::take(size_t bytes) {
  bytes = round_up(bytes);
  demand_ += bytes;
  if (arena_used_ + bytes <= arena_size_) {
    void* memory = arena_.get() + arena_used_;
    arena_used_ += bytes;
    return memory;
  }
  overflow_.emplace_back(new (std::nothrow) uint8_t[bytes]);
  return overflow_.back().get();  // null tells zlib the memory ran out
}

void block_compressor::reset_arena() {
  peak_demand_ = std::max(peak_demand_, demand_);
  demand_ = 0;
  arena_used_ = 0;
  if (!overflow_.empty()) {
    overflow_.clear();
    // Grow once to what a whole stream needs, so later blocks fit in the arena.
    arena_.reset(new (std::nothrow) uint8_t[peak_demand_]);
    arena_size_ = arena_ ? peak_demand_ : 0;
  }
}

int block_compressor::compress(uint8_t* dest, uLongf* dest_length, const uint8_t* source,
                               uLong source_length, int level) {
  // The steps of compress2, for buffers that fit in a uInt.
  z_stream stream{};
  stream.zalloc = allocate;
  stream.zfree = release;
  stream.opaque = this;
  uLong room = *dest_length;
  *dest_length = 0;
  int result = deflateInit(&stream, level);
  if (result == Z_OK) {
    stream.next_out = dest;
    stream.avail_out = static_cast<uInt>(room);
    stream.next_in = const_cast<Bytef*>(source);
    stream.avail_in = static_cast<uInt>(source_length);
    result = deflate(&stream, Z_FINISH);
    *dest_length = stream.total_out;
    deflateEnd(&stream);
    result = result == Z_STREAM_END ? Z_OK : (result == Z_OK ? Z_BUF_ERROR : result);
  }
  reset_arena();
  return result;
}

}  // namespace mivex
