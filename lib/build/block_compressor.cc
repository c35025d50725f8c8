#include "lib/build/block_compressor.h"

#include <libdeflate.h>
#include <algorithm>
#include <cstring>
#include <new>

namespace mivex {

namespace {

constexpr size_t ALIGNMENT = alignof(std::max_align_t);

size_t round_up(size_t bytes) {
  return (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
}

}  // namespace

block_compressor::~block_compressor() {
  if (deflater_ != nullptr) {
    libdeflate_free_compressor(deflater_);
  }
}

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

int block_compressor::compress(uint8_t* dest, uLongf* dest_length, const uint8_t* source,
                               uLong source_length, compressor_kind kind, int level) {
  if (kind == compressor_kind::libdeflate) {
    return compress_with_libdeflate(dest, dest_length, source, source_length, level);
  }
  return compress(dest, dest_length, source, source_length, level);
}

bool block_compressor::prepare_libdeflate(int level) {
  if (deflater_ != nullptr && deflater_level_ == level) {
    return true;
  }
  if (deflater_ != nullptr) {
    libdeflate_free_compressor(deflater_);
  }
  deflater_ = libdeflate_alloc_compressor(level);
  deflater_level_ = level;
  return deflater_ != nullptr;
}

int block_compressor::compress_with_libdeflate(uint8_t* dest, uLongf* dest_length,
                                               const uint8_t* source, uLong source_length,
                                               int level) {
  uLong room = *dest_length;
  *dest_length = 0;
  if (!prepare_libdeflate(level)) {
    return Z_MEM_ERROR;
  }
  // libdeflate gives up a few bytes short of the end of its output, so a stream that
  // would just fit the caller's room is made in a buffer of libdeflate's own bound
  // and copied; its bytes do not depend on where they are made.
  size_t bound = libdeflate_zlib_compress_bound(deflater_, source_length);
  uint8_t* out = dest;
  if (room < bound) {
    if (scratch_size_ < bound) {
      scratch_.reset(new (std::nothrow) uint8_t[bound]);
      scratch_size_ = scratch_ ? bound : 0;
    }
    if (!scratch_) {
      return Z_MEM_ERROR;
    }
    out = scratch_.get();
  }
  size_t length = libdeflate_zlib_compress(deflater_, source, source_length, out,
                                           std::max<size_t>(room, bound));
  if (length == 0 || length > room) {
    return Z_BUF_ERROR;
  }
  if (out != dest) {
    std::memcpy(dest, out, length);
  }
  *dest_length = length;
  return Z_OK;
}

}  // namespace mivex
