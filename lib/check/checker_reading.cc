// The checker's reading: the reader thread takes the blocks' compressed bytes in order,
// a unit at a time, skipping to the part asked for, and inflates in pieces the blocks
// too large to go whole to a worker.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/check/checker_units.h"
#include "lib/check/image_checker.h"
#include "lib/format/helpers.h"
#include "lib/trust/trusted_manifest.h"

namespace mivex {

namespace {

// Inflated bytes that are only counted go into this much room at a time.
constexpr size_t SCRATCH_SIZE = 65536;

}  // namespace

bool image_checker::stop_unit(unit_slot& unit, std::string problem, bool is_damage) {
  unit.stop = std::move(problem);
  unit.stop_is_damage = is_damage;
  return false;
}

bool image_checker::read_failure(unit_slot& unit, int error) {
  return stop_unit(unit, cannot_read(input_.position(), error), false);
}

bool image_checker::read_short(unit_slot& unit, const read_result& got, uint64_t block,
                               uint32_t start, uint32_t end, bool block_counted) {
  if (got.error != 0) {
    return read_failure(unit, got.error);
  }
  // The end of the file is found in the block, which is checked that far and damaged.
  unit.stop_cuts_block = !block_counted;
  unit.stop_block = block;
  unit.stop_offset = start;
  return stop_unit(unit, truncation(input_.position(), inside_block(block, start, end)), true);
}

bool image_checker::read_unit(unsigned slot, uint64_t) {
  unit_slot& unit = slots_[slot];
  unit.kind = unit_kind::blocks;
  unit.count = 0;
  unit.starts.clear();
  unit.out_length = 0;
  unit.block_done = false;
  unit.trailing = false;
  unit.damage.clear();
  unit.stop.clear();
  unit.stop_cuts_block = false;
  if (skip_before_part_ > 0 && !skip_to_part(unit)) {
    return false;
  }
  if (skip_left_ > 0) {
    // The damaged block before this unit still has bytes in its range.
    uint64_t left = skip_left_;
    skip_left_ = 0;
    read_result got = input_.skip(left);
    if (got.bytes < left) {
      // That block has been counted as damaged already.
      return read_short(unit, got, next_block_ - 1, skipped_start_, next_start_, true);
    }
  }
  if (streaming_) {
    return continue_stream(unit);
  }
  if (next_block_ == end_block_) {
    return read_end(unit);
  }
  return read_blocks(unit);
}

// Moves past the blocks before the part; they are neither inflated nor checked.
bool image_checker::skip_to_part(unit_slot& unit) {
  uint64_t length = skip_before_part_;
  skip_before_part_ = 0;
  read_result got = input_.skip(length);
  if (got.bytes == length) {
    return true;
  }
  if (got.error != 0) {
    return read_failure(unit, got.error);
  }
  // The file ends in a block before the part, so none of the part is there to check.
  uint64_t block = block_at(input_.position());
  uint32_t start = 0;
  uint32_t end = 0;
  cursor_->entry(block, &start);
  cursor_->entry(block + 1, &end);
  return stop_unit(unit, truncation(input_.position(), inside_block(block, start, end)), true);
}

// The block before the part whose range holds `position`: the last that starts at or
// before it. Its entries, and those of the blocks around it, were read before.
uint64_t image_checker::block_at(uint64_t position) {
  uint64_t low = 0;
  uint64_t high = next_block_;  // entry next_block_ lies past `position`
  while (high - low > 1) {
    uint64_t middle = low + (high - low) / 2;
    uint32_t start = 0;
    cursor_->entry(middle, &start);
    (start <= position ? low : high) = middle;
  }
  return low;
}

// Takes the ranges of the blocks from next_block_ on that fit in one unit. Returns
// false when a problem in the index ends the unit's list early.
bool image_checker::take_ranges(unit_slot& unit, bool* stream_first) {
  unit.first_block = next_block_;
  unit.starts.push_back(next_start_);
  *stream_first = false;
  uint64_t total = 0;
  while (unit.count < group_ && next_block_ + unit.count < end_block_) {
    uint64_t k = next_block_ + unit.count;
    uint32_t start = unit.starts.back();
    uint32_t end = 0;
    int error = cursor_->entry(k + 1, &end);
    if (error != 0) {
      return stop_unit(unit, std::string("cannot read the index again: ") + std::strerror(error),
                       false);
    }
    // The index was checked before, but a file may change under a reader.
    std::string problem = check_entry(k + 1, end, start);
    if (!problem.empty()) {
      return stop_unit(unit, problem, true);
    }
    uint64_t length = end - start;
    if (settings_.inflate && (length > in_room_ || layout_.blocksize > out_room_)) {
      *stream_first = unit.count == 0;
      return true;
    }
    if (settings_.inflate && total + length > in_room_) {
      return true;
    }
    total += length;
    unit.starts.push_back(end);
    ++unit.count;
  }
  return true;
}

bool image_checker::read_blocks(unit_slot& unit) {
  bool stream_first = false;
  bool index_sound = take_ranges(unit, &stream_first);
  if (stream_first) {
    return start_stream(unit);
  }
  uint64_t total = unit.starts.back() - unit.starts.front();
  read_result got = settings_.inflate ? input_.read(unit.in.get(), static_cast<size_t>(total))
                                      : input_.skip(total);
  if (got.bytes < total) {
    // The blocks read whole still count; the one the file ends in is the problem.
    size_t whole = 0;
    while (unit.starts[whole + 1] - unit.starts.front() <= got.bytes) {
      ++whole;
    }
    unit.count = whole;
    next_block_ += whole;
    next_start_ = unit.starts[whole];
    return read_short(unit, got, next_block_, unit.starts[whole], unit.starts[whole + 1]);
  }
  next_block_ += unit.count;
  next_start_ = unit.starts.back();
  return index_sound;
}

bool image_checker::start_stream(unit_slot& unit) {
  unit.starts.clear();
  if (!stream_chunk_) {
    stream_chunk_ = try_allocate(in_room_);
    stream_scratch_ = try_allocate(SCRATCH_SIZE);
    if (!stream_chunk_ || !stream_scratch_) {
      return stop_unit(unit, "cannot get the memory to inflate block " + number(next_block_),
                       false);
    }
  }
  uint32_t end = 0;
  cursor_->entry(next_block_ + 1, &end);  // read, and checked, in take_ranges
  streaming_ = true;
  stream_end_ = end;
  stream_given_ = 0;
  stream_inflater_.start(layout_.blocksize, end - next_start_, next_start_);
  if (settings_.manifest) {
    return hold_stream(unit);
  }
  return continue_stream(unit);
}

// With a manifest, a block too large to go whole to a worker is still read whole before
// it is inflated, so that its digest is compared first: the memory of one block's range,
// whose length the manifest's layout digest vouches for. A stream that differs is never
// inflated.
bool image_checker::hold_stream(unit_slot& unit) {
  uint64_t length = stream_end_ - next_start_;
  held_stream_ = try_allocate(static_cast<size_t>(length));
  if (!held_stream_) {
    streaming_ = false;
    return stop_unit(unit,
                     "cannot get the memory to check block " + number(next_block_) + " (" +
                         number(length) + " bytes) against its manifest",
                     false);
  }
  read_result got = input_.read(held_stream_.get(), static_cast<size_t>(length));
  stream_given_ = got.bytes;
  if (got.bytes < length) {
    streaming_ = false;
    held_stream_.reset();
    return read_short(unit, got, next_block_, next_start_, stream_end_);
  }
  unit.kind = unit_kind::piece;
  unit.first_block = next_block_;
  if (!digest_block(unit, 0, next_block_, next_start_, held_stream_.get(),
                    static_cast<size_t>(length))) {
    held_stream_.reset();
    unit.block_done = unit.stop.empty();
    if (unit.stop.empty()) {
      end_stream();
    } else {
      streaming_ = false;
    }
    return unit.stop.empty();
  }
  stream_inflater_.give_input(held_stream_.get(), static_cast<size_t>(length));
  return continue_stream(unit);
}

bool image_checker::feed_stream(unit_slot& unit) {
  uint64_t length = stream_end_ - next_start_;
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(in_room_, length - stream_given_));
  read_result got = input_.read(stream_chunk_.get(), wanted);
  stream_given_ += got.bytes;
  if (digesting()) {
    stream_digest_.add(stream_chunk_.get(), got.bytes);
  }
  if (got.bytes < wanted) {
    streaming_ = false;
    return read_short(unit, got, next_block_, next_start_, stream_end_);
  }
  stream_inflater_.give_input(stream_chunk_.get(), got.bytes);
  return true;
}

void image_checker::end_stream() {
  streaming_ = false;
  held_stream_.reset();
  ++next_block_;
  next_start_ = stream_end_;
}

bool image_checker::continue_stream(unit_slot& unit) {
  unit.kind = unit_kind::piece;
  unit.first_block = next_block_;
  for (;;) {
    uint8_t* room = extracting() ? unit.out.get() + unit.out_length : stream_scratch_.get();
    size_t room_size = extracting() ? out_room_ - unit.out_length : SCRATCH_SIZE;
    size_t produced = 0;
    inflate_step step = stream_inflater_.run(room, room_size, &produced);
    if (extracting()) {
      unit.out_length += produced;
    }
    switch (step) {
      case inflate_step::output_full:
        if (extracting()) {
          return true;
        }
        break;
      case inflate_step::need_input:
        if (!feed_stream(unit)) {
          return false;
        }
        break;
      case inflate_step::done:
        unit.block_done = true;
        if (digesting() && !held_stream_ && !digest_streamed_block(unit)) {
          return false;
        }
        end_stream();
        return true;
      case inflate_step::damaged:
        if (digesting() && !held_stream_) {
          uint8_t unused[DIGEST_SIZE];
          stream_digest_.finish(unused);  // ready for the next block
        }
        unit.damage.push_back({0, next_block_, next_start_,
                               "block " + number(next_block_) + " at offset " +
                                   number(next_start_) + ": " + stream_inflater_.damage()});
        skip_left_ = (stream_end_ - next_start_) - stream_given_;
        skipped_start_ = next_start_;
        end_stream();
        return true;
    }
  }
}

// A block too large to be held whole is digested as its pieces are read and inflated, and
// judged by its digest once its stream has ended. Returns false when the digest cannot
// be taken, which ends the run.
bool image_checker::digest_streamed_block(unit_slot& unit) {
  uint8_t* digest = unit.digests.data();
  if (!stream_digest_.finish(digest)) {
    streaming_ = false;
    unit.block_done = false;
    return stop_unit(unit, "cannot digest block " + number(next_block_) + ": libcrypto failed",
                     false);
  }
  if (settings_.manifest && !settings_.manifest->contents.digest_matches(next_block_, digest)) {
    unit.damage.push_back({0, next_block_, next_start_,
                           not_matching(next_block_, next_start_, stream_end_ - next_start_),
                           true});
  }
  return true;
}

// Reads what follows the end offset of a stream to its end, so that its size is known.
bool image_checker::read_to_end(unit_slot& unit) {
  uint8_t* room = stream_scratch_ ? stream_scratch_.get() : unit.in.get();
  size_t room_size = stream_scratch_ ? SCRATCH_SIZE : in_room_;
  read_result got{};
  do {
    got = input_.read(room, room_size);
  } while (got.bytes == room_size && got.error == 0);
  return got.error == 0 || read_failure(unit, got.error);
}

bool image_checker::read_end(unit_slot& unit) {
  unit.kind = unit_kind::end;
  // What follows the end offset is no concern of a part that ends before it.
  if (end_block_ < layout_.block_count) {
    return false;
  }
  uint8_t probe;
  read_result got = input_.read(&probe, 1);
  if (got.error != 0 && got.bytes == 0) {
    return read_failure(unit, got.error);
  }
  unit.trailing = got.bytes > 0;
  if (unit.trailing && from_stream_ && digesting() && !read_to_end(unit)) {
    return false;
  }
  if (from_stream_) {
    image_size_ = input_.position();
  }
  return false;
}

void image_checker::cancel_reading() {
  cancel_reads(cancel_fd_);
}

}  // namespace mivex
