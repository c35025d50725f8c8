// How a block's compressed bytes become its inflated bytes, for a reader that serves
// reads at any offset from many threads.
//
// A block whose stream fits in memory is read whole and inflated at once, straight into
// the room the caller gives (a slot of the cache), by the strict inflater (libdeflate's
// speed, zlib's verdict); a stream too long for that, or a block that is not cached, goes
// through zlib in pieces, so that memory stays small whatever the image claims. Either
// way the verdict is zlib's, in its words.
//
// With a manifest, no byte reaches an inflater before the stream it belongs to has matched
// the block's digest, so every stream is held whole, on every path: one that is not cached
// is read whole and then inflated in pieces, and one longer than a block of the size can
// need (compressed_room) is damaged, unread. A stream that matched is pinned: the strict
// inflater skips its structural check once the block has been found sound, which costs a
// bit a block in place of a keyed record of 16 bytes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/format/block_inflater.h"
#include "lib/serve/image_index.h"
#include "lib/serve/strict_inflater.h"

namespace mivex {

enum class block_outcome {
  sound,       // the bytes are the block's
  unreadable,  // its compressed bytes could not be read, or came short: try again later
  damaged,     // the block is not sound; the damage words say why
  mismatched,  // its stream is not the one the manifest records: damaged, uninflated
  no_memory,   // the memory to inflate it could not be had
};

// Whether the block was found not sound as it was read (a second look may find otherwise).
inline bool found_damaged(block_outcome outcome) {
  return outcome == block_outcome::damaged || outcome == block_outcome::mismatched;
}

// Room for compressed bytes, grown when needed and kept between reads up to a bound.
class input_room {
 public:
  // Room for `length` bytes; null when it cannot be had.
  uint8_t* get(size_t length);
  // Drops the room when it has grown past what is worth keeping between reads.
  void trim();

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t size_ = 0;
};

// What one thread needs to inflate blocks, kept between reads so that a warm read
// allocates nothing. Nothing here throws: missing memory comes back as null.
class inflate_context {
 public:
  inflate_context() = default;
  inflate_context(const inflate_context&) = delete;
  inflate_context& operator=(const inflate_context&) = delete;

  // Room for `length` compressed bytes, grown when needed; null when it cannot be had.
  uint8_t* input(size_t length) { return input_.get(length); }
  input_room& first_input() { return input_; }
  // Another such room, for a block fetched anew while the input still holds others.
  input_room& second_input() { return second_input_; }
  // Room for a stream looked up in the reader's store of streams.
  std::vector<uint8_t>& stored() { return stored_; }
  strict_inflater* strict();  // null when it could not get its memory
  block_inflater* zlib();
  // The rooms that zlib inflates through in pieces.
  bool prepare_pieces();
  uint8_t* piece_in() { return piece_in_.get(); }
  uint8_t* piece_out() { return piece_out_.get(); }

  // Drops the input rooms when they have grown past what is worth keeping between reads.
  void trim();

 private:
  std::unique_ptr<strict_inflater> strict_;
  input_room input_;
  input_room second_input_;
  std::vector<uint8_t> stored_;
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

  // Checks every stream against the digests of `pins` (null: none) before it is inflated;
  // set before the first block is.
  void pin_to(const manifest* pins) { pins_ = pins; }

  // Takes the strict inflater's record of each of `block_count` blocks (16 bytes a block,
  // with a manifest a bit), which spares a block inflated again the check of its stream.
  // Without the memory, none is kept.
  void keep_records(uint64_t block_count);

  // Whether the stream of `block` is short enough to be read whole (into the context's
  // input) rather than in pieces. With a manifest a longer one is damaged.
  bool read_whole(uint64_t block) const;

  // Inflates all of `block` into `out`, which has room for the block size, reading its
  // stream through `source`. When the stream was read whole, `*stream` points to it in
  // the context's input afterwards, else it is null.
  block_outcome inflate_block(uint64_t block, uint8_t* out, inflate_context& context,
                              const read_at_function& source, const uint8_t** stream,
                              std::string* damage);

  // Inflates all of `block` from its whole stream, already in memory, once it has matched
  // the manifest.
  block_outcome inflate_stream(uint64_t block, const uint8_t* stream, uint8_t* out,
                               inflate_context& context, std::string* damage);

  // Whether a stream held whole is the block's, for a stream that is kept rather than
  // inflated into the cache: with a manifest its digest alone decides; else it is inflated
  // into `scratch`, which has room for the block size, and the inflater's verdict does.
  block_outcome check_stream(uint64_t block, const uint8_t* stream, uint8_t* scratch,
                             inflate_context& context, std::string* damage);

  // Inflates all of `block` into `out` with zlib, reading its stream again through `source`
  // a piece at a time: the second look at a block found damaged, which no bytes read
  // before take part in (a read-ahead job's, say, read with its neighbours'). With a
  // manifest the stream is read whole again, into the context's second input room, and
  // matched before the strict inflater takes it.
  block_outcome inflate_again(uint64_t block, uint8_t* out, inflate_context& context,
                              const read_at_function& source, std::string* damage);

  // Inflates `block` with zlib in pieces and copies `length` of its bytes from `from` on
  // into `out`: for readers without a cache. With a manifest the stream is read whole
  // into the context's input first, and matched.
  block_outcome inflate_part(uint64_t block, uint8_t* out, size_t from, size_t length,
                             inflate_context& context, const read_at_function& source,
                             std::string* damage);

  // Whole blocks inflated, sound or not.
  uint64_t inflations() const { return inflations_.load(std::memory_order_relaxed); }

 private:
  // Where zlib's output goes: all into `whole`, or else the `length` bytes from `from` on
  // into `out`.
  struct piece_target {
    uint8_t* whole = nullptr;
    uint8_t* out = nullptr;
    size_t from = 0;
    size_t length = 0;
  };
  // `held`: the whole stream, already read and matched; null: read it through `source`.
  block_outcome inflate_in_pieces(uint64_t block, inflate_context& context,
                                  const piece_target& target, const read_at_function& source,
                                  const uint8_t* held, std::string* damage);
  // Reads the whole stream of a block into `room`, `*stream` then pointing to it; sound
  // once it is held, damaged when it is too long to hold.
  block_outcome fetch_pinned(uint64_t block, input_room& room, const read_at_function& source,
                             const uint8_t** stream, std::string* damage);
  // Whether a held stream is the block's as the manifest records it: sound or mismatched.
  block_outcome match_pinned(uint64_t block, const uint8_t* stream) const;
  bool found_sound(uint64_t block) const;
  void note_sound(uint64_t block, bool sound);

  const image_index& index_;
  const manifest* pins_ = nullptr;
  std::unique_ptr<stream_record[]> records_;
  // With a manifest: a bit for each block, set once it has matched and been found sound.
  std::unique_ptr<std::atomic<uint64_t>[]> sound_;
  std::atomic<uint64_t> inflations_{0};
};

}  // namespace mivex
