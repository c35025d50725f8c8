#include "lib/format/block_inflater.h"

#include <algorithm>
#include <climits>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

// zlib counts in uInt; pieces larger than this are handed over in several goes.
constexpr uint64_t MAX_ZLIB_CHUNK = UINT_MAX;

}  // namespace

block_inflater::~block_inflater() {
  if (stream_ready_) {
    inflateEnd(&stream_);
  }
}

inflate_step block_inflater::inflate_whole(const uint8_t* in, size_t length, uint8_t* out,
                                           uint32_t blocksize, uint64_t start_offset) {
  start(blocksize, length, start_offset);
  give_input(in, length);
  size_t filled = 0;
  for (;;) {
    size_t produced = 0;
    inflate_step step = run(out + filled, blocksize - filled, &produced);
    filled += produced;
    if (step != inflate_step::output_full) {
      return step;
    }
  }
}

bool block_inflater::ensure_stream() {
  if (stream_ready_) {
    return true;
  }
  stream_ = z_stream{};
  stream_ready_ = inflateInit(&stream_) == Z_OK;
  return stream_ready_;
}

void block_inflater::start(uint32_t blocksize, uint64_t compressed_length, uint64_t start_offset) {
  // A reset keeps the window zlib already allocated, so blocks cost no fresh memory.
  if (stream_ready_) {
    inflateReset(&stream_);
  }
  blocksize_ = blocksize;
  compressed_length_ = compressed_length;
  start_offset_ = start_offset;
  given_ = 0;
  pending_ = 0;
  next_in_ = nullptr;
  inflated_ = 0;
  failed_ = false;
  short_of_memory_ = false;
  damage_.clear();
}

void block_inflater::give_input(const uint8_t* data, size_t length) {
  next_in_ = data;
  pending_ = length;
  given_ += length;
}

inflate_step block_inflater::fail(std::string why) {
  failed_ = true;
  damage_ = std::move(why);
  return inflate_step::damaged;
}

inflate_step block_inflater::fail_for_memory() {
  fail("zlib could not get the memory to inflate it");
  short_of_memory_ = true;
  return inflate_step::damaged;
}

inflate_step block_inflater::finish_stream() {
  uint64_t used = given_ - pending_;
  if (used < compressed_length_) {
    return fail("its zlib stream ends at offset " + number(start_offset_ + used) + ", " +
                number(compressed_length_ - used) + " bytes before the end of its range");
  }
  if (inflated_ != blocksize_) {
    return fail("it inflates to " + number(inflated_) + " bytes, not to the block size (" +
                number(blocksize_) + ")");
  }
  return inflate_step::done;
}

inflate_step block_inflater::run(uint8_t* out, size_t room, size_t* produced) {
  *produced = 0;
  if (failed_) {
    return inflate_step::damaged;
  }
  if (!ensure_stream()) {
    return fail_for_memory();
  }
  for (;;) {
    // Once the block size has been reached, a one-byte probe shows whether the stream
    // would go on: the caller's room is never written past the block size.
    uint64_t allowed = blocksize_ - inflated_;
    uint8_t probe;
    bool probing = allowed == 0;
    stream_.next_out = probing ? &probe : out + *produced;
    stream_.avail_out = static_cast<uInt>(
        probing ? 1 : std::min<uint64_t>({room - *produced, allowed, MAX_ZLIB_CHUNK}));
    stream_.next_in = const_cast<Bytef*>(next_in_);
    stream_.avail_in = static_cast<uInt>(std::min<uint64_t>(pending_, MAX_ZLIB_CHUNK));
    uInt out_before = stream_.avail_out;
    uInt in_before = stream_.avail_in;
    int result = inflate(&stream_, Z_NO_FLUSH);
    size_t out_now = out_before - stream_.avail_out;
    size_t in_now = in_before - stream_.avail_in;
    next_in_ += in_now;
    pending_ -= in_now;
    if (probing && out_now > 0) {
      return fail("it inflates to more than the block size (" + number(blocksize_) + ")");
    }
    if (!probing) {
      *produced += out_now;
      inflated_ += out_now;
    }
    switch (result) {
      case Z_STREAM_END:
        return finish_stream();
      case Z_NEED_DICT:
        return fail("its zlib stream asks for a preset dictionary");
      case Z_DATA_ERROR:
        return fail(std::string("it is not a valid zlib stream: ") +
                    (stream_.msg != nullptr ? stream_.msg : "data error"));
      case Z_MEM_ERROR:
        return fail_for_memory();
      case Z_OK:
      case Z_BUF_ERROR:
        break;
      default:
        return fail("zlib failed with code " + std::to_string(result));
    }
    // A full output leaves zlib holding back what did not fit, so only room left over
    // proves that the input is used up. Room stopped at the block size is probed next.
    if (stream_.avail_out == 0) {
      if (!probing && *produced == room) {
        return inflate_step::output_full;
      }
      continue;
    }
    if (pending_ == 0) {
      if (given_ >= compressed_length_) {
        return fail("its zlib stream is cut short: the range ends at offset " +
                    number(start_offset_ + compressed_length_) + " before the stream does");
      }
      return inflate_step::need_input;
    }
    if (out_now == 0 && in_now == 0) {
      // zlib promises progress while it has both input and room; never spin if not.
      return fail("zlib made no progress on it");
    }
  }
}

}  // namespace mivex
