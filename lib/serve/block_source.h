// How a block's compressed bytes become its inflated bytes, for a reader that serves
// reads at any offset from many threads.
//
// A block whose stream fits in memory is read whole and inflated at once, straight into
// the room the caller gives (a slot of the cache), by the strict inflater (libdeflate's
// speed, zlib's verdict); a stream too long for that, or a block that is not cached, goes
// through zlib in pieces, so that memory stays small whatever the image claims. Either
// way the verdict is zlib's, in its words.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "lib/format/block_inflater.h"
#include "lib/serve/image_index.h"
#include "lib/serve/strict_inflater.h"

namespace mivex {

enum class block_outcome {
  sound,       // the bytes are the block's
  unreadable,  // its compressed bytes could not be read, or came short: try again later
  damaged,     // the block is not sound; the damage words say why
  no_memory,   // the memory to inflate it could not be had
};

// What one thread needs to inflate blocks, kept between reads so that a warm read
// allocates nothing. Nothing here throws: missing memory comes back as null.
class inflate_context {
 public:
  inflate_context() = default;
  inflate_context(const inflate_context&) = delete;
  inflate_context& operator=(const inflate_context&) = delete;

  // Room for `length` compressed bytes, grown when needed; null when it cannot be had.
  uint8_t* input(size_t length);
  strict_inflater* strict();  // null when it could not get its memory
  block_inflater* zlib();
  // The rooms that zlib inflates through in pieces.
  bool prepare_pieces();
  uint8_t* piece_in() { return piece_in_.get(); }
  uint8_t* piece_out() { return piece_out_.get(); }

  // Drops the input room when it has grown past what is worth keeping between reads.
  void trim();

 private:
  std::unique_ptr<strict_inflater> strict_;
  std::unique_ptr<uint8_t[]> input_;
  size_t input_room_ = 0;
  std::unique_ptr<block_inflater> zlib_;
  std::unique_ptr<uint8_t[]> piece_in_;
  std::unique_ptr<uint8_t[]> piece_out_;
};

// Contexts that wait for a thread to take them again.
class context_pool {
 public:
  context_pool() = default;
  ~context_pool();
  context_pool(const context_pool&) = delete;
  context_pool& operator=(const context_pool&) = delete;

  inflate_context* take();  // null when no memory
  void give(inflate_context* context);

 private:
  static constexpr size_t SLOTS = 64;
  std::atomic<inflate_context*> slots_[SLOTS] = {};
};

// The context of one read or job, taken from the pool on first need and given back at
// its end.
class context_lease {
 public:
  explicit context_lease(context_pool& pool) : pool_(pool) {}
  ~context_lease();
  context_lease(const context_lease&) = delete;
  context_lease& operator=(const context_lease&) = delete;

  inflate_context* get();

 private:
  context_pool& pool_;
  inflate_context* context_ = nullptr;
};

class block_source {
 public:
  explicit block_source(const image_index& index) : index_(index) {}

  // Takes the strict inflater's record of each of `block_count` blocks (16 bytes a block),
  // which spares a block inflated again the check of its stream. Without the memory, none
  // is kept.
  void keep_records(uint64_t block_count);

  // Whether the stream of `block` is read whole (into the context's input) rather than
  // in pieces.
  bool read_whole(uint64_t block) const;

  // Inflates all of `block` into `out`, which has room for the block size, reading its
  // stream through `source`. When the stream was read whole, `*stream` points to it in
  // the context's input afterwards, else it is null.
  block_outcome inflate_block(uint64_t block, uint8_t* out, inflate_context& context,
                              const read_at_function& source, const uint8_t** stream,
                              std::string* damage);

  // Inflates all of `block` from its whole stream, already in memory.
  block_outcome inflate_stream(uint64_t block, const uint8_t* stream, uint8_t* out,
                               inflate_context& context, std::string* damage);

  // Inflates all of `block` into `out` with zlib, reading its stream again through `source`
  // a piece at a time: the second look at a block found damaged, which no bytes read
  // before take part in (a read-ahead job's, say, read with its neighbours').
  block_outcome inflate_again(uint64_t block, uint8_t* out, inflate_context& context,
                              const read_at_function& source, std::string* damage);

  // Inflates `block` with zlib in pieces and copies `length` of its bytes from `from` on
  // into `out`: for readers without a cache.
  block_outcome inflate_part(uint64_t block, uint8_t* out, size_t from, size_t length,
                             inflate_context& context, const read_at_function& source,
                             std::string* damage);

  // Whole blocks inflated, sound or not.
  uint64_t inflations() const { return inflations_.load(std::memory_order_relaxed); }

 private:
  block_outcome inflate_in_pieces(uint64_t block, inflate_context& context, uint8_t* whole,
                                  uint8_t* out, size_t from, size_t length,
                                  const read_at_function& source, std::string* damage);

  const image_index& index_;
  std::unique_ptr<stream_record[]> records_;
  std::atomic<uint64_t> inflations_{0};
};

}  // namespace mivex
