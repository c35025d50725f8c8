#include "lib/serve/block_source.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <thread>

#include "lib/format/format.h"
#include "lib/format/helpers.h"

namespace mivex {

namespace {

// Blocks that are inflated in pieces go through this much room at a time, in and out.
constexpr size_t PIECE = 65536;

// A context keeps an input room this large between reads, enough for the stream of a
// block of the usual sizes; a longer room is given back when its read ends, so that idle
// contexts hold neither the streams of an image with huge blocks nor the many blocks a
// read-ahead job fetched at once from a slow source.
constexpr size_t KEPT_INPUT = 256u << 10;

// Hands over the damage words. A block's slot in the cache is claimed while it is
// inflated, so nothing may throw before it is published: words that cannot be copied
// leave the damage unnamed.
block_outcome damaged(const std::string& words, std::string* damage) {
  try {
    *damage = words;
  } catch (const std::bad_alloc&) {
    damage->clear();
  }
  return block_outcome::damaged;
}

}  // namespace

uint8_t* input_room::get(size_t length) {
  if (length > size_) {
    bytes_.reset(new (std::nothrow) uint8_t[length]);
    size_ = bytes_ ? length : 0;
  }
  return bytes_.get();
}

void input_room::trim() {
  if (size_ > KEPT_INPUT) {
    bytes_.reset();
    size_ = 0;
  }
}

strict_inflater* inflate_context::strict() {
  if (!strict_) {
    strict_.reset(new (std::nothrow) strict_inflater);
  }
  return strict_ && strict_->ready() ? strict_.get() : nullptr;
}

block_inflater* inflate_context::zlib() {
  if (!zlib_) {
    zlib_.reset(new (std::nothrow) block_inflater);
  }
  return zlib_.get();
}

bool inflate_context::prepare_pieces() {
  // Each room is asked for again while it is missing, so that one refused allocation
  // does not leave the context without pieces for good.
  if (!piece_in_) {
    piece_in_.reset(new (std::nothrow) uint8_t[PIECE]);
  }
  if (!piece_out_) {
    piece_out_.reset(new (std::nothrow) uint8_t[PIECE]);
  }
  return piece_in_ != nullptr && piece_out_ != nullptr && zlib() != nullptr;
}

void inflate_context::trim() {
  input_.trim();
  second_input_.trim();
}

context_pool::~context_pool() {
  for (std::atomic<inflate_context*>& slot : slots_) {
    delete slot.load();
  }
}

inflate_context* context_pool::take() {
  // A thread starts where its own context was likely left, to find it warm.
  size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id()) % SLOTS;
  for (size_t i = 0; i < SLOTS; ++i) {
    std::atomic<inflate_context*>& slot = slots_[(start + i) % SLOTS];
    if (slot.load(std::memory_order_relaxed) != nullptr) {
      inflate_context* context = slot.exchange(nullptr, std::memory_order_acquire);
      if (context != nullptr) {
        return context;
      }
    }
  }
  return new (std::nothrow) inflate_context;
}

void context_pool::give(inflate_context* context) {
  context->trim();
  size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id()) % SLOTS;
  for (size_t i = 0; i < SLOTS; ++i) {
    inflate_context* empty = nullptr;
    if (slots_[(start + i) % SLOTS].compare_exchange_strong(
            empty, context, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  delete context;
}

context_lease::~context_lease() {
  if (context_ != nullptr) {
    pool_.give(context_);
  }
}

inflate_context* context_lease::get() {
  if (context_ == nullptr) {
    context_ = pool_.take();
  }
  return context_;
}

bool block_source::read_whole(uint64_t block) const {
  // No stream that mkmivex writes is longer than this; a longer one is zlib's in pieces.
  return index_.length_of(block) <= compressed_room(index_.blocksize());
}

block_outcome block_source::inflate_block(uint64_t block, uint8_t* out, inflate_context& context,
                                          const read_at_function& source, const uint8_t** stream,
                                          std::string* damage) {
  *stream = nullptr;
  if (pins_ != nullptr) {
    block_outcome fetched = fetch_pinned(block, context.first_input(), source, stream, damage);
    return fetched != block_outcome::sound ? fetched
                                           : inflate_stream(block, *stream, out, context, damage);
  }
  size_t length = index_.length_of(block);
  uint8_t* input = read_whole(block) ? context.input(length) : nullptr;
  if (input == nullptr) {
    if (!context.prepare_pieces()) {
      return block_outcome::no_memory;
    }
    return inflate_in_pieces(block, context, piece_target{out}, source, nullptr, damage);
  }
  int64_t got = source(input, length, index_.start_of(block));
  if (got != static_cast<int64_t>(length)) {
    return block_outcome::unreadable;
  }
  *stream = input;
  return inflate_stream(block, input, out, context, damage);
}

void block_source::keep_records(uint64_t block_count) {
  if (pins_ == nullptr) {
    records_.reset(new (std::nothrow) stream_record[block_count]());
    return;
  }
  uint64_t words = (block_count + 63) / 64;
  sound_.reset(new (std::nothrow) std::atomic<uint64_t>[words]);
  for (uint64_t i = 0; sound_ && i < words; ++i) {
    sound_[i].store(0, std::memory_order_relaxed);
  }
}

bool block_source::found_sound(uint64_t block) const {
  return sound_ && (sound_[block / 64].load(std::memory_order_relaxed) >> (block % 64) & 1) != 0;
}

void block_source::note_sound(uint64_t block, bool sound) {
  if (!sound_ || found_sound(block) == sound) {
    return;
  }
  uint64_t bit = uint64_t{1} << (block % 64);
  if (sound) {
    sound_[block / 64].fetch_or(bit, std::memory_order_relaxed);
  } else {
    sound_[block / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

// Reads the whole stream of a block into `room`, the one way a stream comes to an inflater
// when the image has a manifest (match_pinned then digests it). Sound: it is held.
block_outcome block_source::fetch_pinned(uint64_t block, input_room& room,
                                         const read_at_function& source, const uint8_t** stream,
                                         std::string* damage) {
  *stream = nullptr;
  size_t length = index_.length_of(block);
  if (!read_whole(block)) {
    // Worded before the slot is published, so that a want of memory throws nothing.
    std::string words;
    try {
      words = "its stream of " + number(length) + " bytes is longer than the " +
              number(compressed_room(index_.blocksize())) + " that a block of " +
              number(index_.blocksize()) +
              " bytes can need: too long to be held and checked against the manifest";
    } catch (const std::bad_alloc&) {
    }
    return damaged(words, damage);
  }
  uint8_t* input = room.get(length);
  if (input == nullptr) {
    return block_outcome::no_memory;
  }
  int64_t got = source(input, length, index_.start_of(block));
  if (got != static_cast<int64_t>(length)) {
    return block_outcome::unreadable;
  }
  *stream = input;
  return block_outcome::sound;
}

// Whether the stream is the one the manifest records of the block; unknown when libcrypto
// fails, which leaves the block to be tried again rather than damaged.
block_outcome block_source::match_pinned(uint64_t block, const uint8_t* stream) const {
  uint8_t digest[DIGEST_SIZE];
  if (!sha256(stream, index_.length_of(block), digest)) {
    return block_outcome::no_memory;
  }
  if (std::memcmp(digest, pins_->block_digest(block), DIGEST_SIZE) != 0) {
    return block_outcome::mismatched;
  }
  return block_outcome::sound;
}

// The strict inflater judges as zlib does; should it lack its memory, zlib itself takes
// the block.
block_outcome block_source::inflate_stream(uint64_t block, const uint8_t* stream, uint8_t* out,
                                           inflate_context& context, std::string* damage) {
  if (pins_ != nullptr) {
    block_outcome matched = match_pinned(block, stream);
    if (matched != block_outcome::sound) {
      return matched;
    }
  }
  inflations_.fetch_add(1, std::memory_order_relaxed);
  size_t length = index_.length_of(block);
  uint32_t blocksize = index_.blocksize();
  uint32_t start = index_.start_of(block);
  strict_inflater* strict = context.strict();
  if (strict != nullptr) {
    bool sound = false;
    if (pins_ != nullptr) {
      // The stream matched: its digest is the record, and the block's bit says the rest.
      sound = strict->inflate_pinned(stream, length, out, blocksize, start, found_sound(block));
      note_sound(block, sound);
    } else {
      stream_record* record = records_ ? &records_[block] : nullptr;
      sound = strict->inflate(stream, length, out, blocksize, start, record);
    }
    if (sound) {
      return block_outcome::sound;
    }
    if (strict->short_of_memory()) {
      return block_outcome::no_memory;
    }
    return damaged(strict->damage(), damage);
  }
  block_inflater* zlib = context.zlib();
  if (zlib == nullptr) {
    return block_outcome::no_memory;
  }
  if (zlib->inflate_whole(stream, length, out, blocksize, start) == inflate_step::done) {
    return block_outcome::sound;
  }
  if (zlib->short_of_memory()) {
    return block_outcome::no_memory;
  }
  return damaged(zlib->damage(), damage);
}

block_outcome block_source::check_stream(uint64_t block, const uint8_t* stream, uint8_t* scratch,
                                         inflate_context& context, std::string* damage) {
  if (pins_ != nullptr) {
    return match_pinned(block, stream);
  }
  return inflate_stream(block, stream, scratch, context, damage);
}

block_outcome block_source::inflate_part(uint64_t block, uint8_t* out, size_t from, size_t length,
                                         inflate_context& context, const read_at_function& source,
                                         std::string* damage) {
  if (!context.prepare_pieces()) {
    return block_outcome::no_memory;
  }
  const uint8_t* held = nullptr;
  if (pins_ != nullptr) {
    block_outcome fetched = fetch_pinned(block, context.first_input(), source, &held, damage);
    if (fetched == block_outcome::sound) {
      fetched = match_pinned(block, held);
    }
    if (fetched != block_outcome::sound) {
      return fetched;
    }
  }
  return inflate_in_pieces(block, context, piece_target{nullptr, out, from, length}, source, held,
                           damage);
}

block_outcome block_source::inflate_again(uint64_t block, uint8_t* out, inflate_context& context,
                                          const read_at_function& source, std::string* damage) {
  if (pins_ != nullptr) {
    // Fetched into the second room: the first may hold a read-ahead run's other streams.
    const uint8_t* stream = nullptr;
    block_outcome fetched = fetch_pinned(block, context.second_input(), source, &stream, damage);
    return fetched != block_outcome::sound ? fetched
                                           : inflate_stream(block, stream, out, context, damage);
  }
  if (!context.prepare_pieces()) {
    return block_outcome::no_memory;
  }
  return inflate_in_pieces(block, context, piece_target{out}, source, nullptr, damage);
}

// Inflates a block with zlib, its range read a piece at a time unless it is held: into
// the target's `whole`, which has room for the block size, or else through a piece of
// room, copying the target's bytes into its `out`.
block_outcome block_source::inflate_in_pieces(uint64_t block, inflate_context& context,
                                              const piece_target& target,
                                              const read_at_function& source, const uint8_t* held,
                                              std::string* damage) {
  inflations_.fetch_add(1, std::memory_order_relaxed);
  uint8_t* whole = target.whole;
  uint8_t* out = target.out;
  size_t from = target.from;
  size_t length = target.length;
  uint32_t start = index_.start_of(block);
  uint64_t range = index_.length_of(block);
  uint32_t blocksize = index_.blocksize();
  block_inflater& zlib = *context.zlib();
  zlib.start(blocksize, range, start);
  uint64_t given = 0;
  uint64_t made = 0;
  if (held != nullptr) {
    zlib.give_input(held, static_cast<size_t>(range));
    given = range;
  }
  for (;;) {
    uint8_t* room = whole != nullptr ? whole + made : context.piece_out();
    size_t room_size = whole != nullptr ? static_cast<size_t>(blocksize - made) : PIECE;
    size_t produced = 0;
    inflate_step step = zlib.run(room, room_size, &produced);
    if (whole == nullptr && made + produced > from && made < from + length) {
      uint64_t copy_from = std::max<uint64_t>(made, from);
      uint64_t copy_to = std::min<uint64_t>(made + produced, from + length);
      std::memcpy(out + (copy_from - from), room + (copy_from - made),
                  static_cast<size_t>(copy_to - copy_from));
    }
    made += produced;
    if (step == inflate_step::done) {
      return block_outcome::sound;
    }
    if (step == inflate_step::damaged) {
      return zlib.short_of_memory() ? block_outcome::no_memory : damaged(zlib.damage(), damage);
    }
    if (step == inflate_step::need_input) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(PIECE, range - given));
      int64_t got = source(context.piece_in(), piece, start + given);
      if (got != static_cast<int64_t>(piece)) {
        return block_outcome::unreadable;
      }
      zlib.give_input(context.piece_in(), piece);
      given += piece;
    }
  }
}

}  // namespace mivex
