// The checker's writing: on the calling thread, in block order, the damage the workers
// found is reported and the inflated bytes are extracted, holes left for zeros where the
// output may have them, and an output that may be cut back is cut back to its sound part.
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/check/checker_units.h"
#include "lib/check/image_checker.h"
#include "lib/format/helpers.h"
#include "lib/format/io.h"
#include "lib/trust/manifest.h"

namespace mivex {

bool image_checker::write_failed(int error) {
  ends_in_hole_ = false;
  events_.output_problem("cannot write at offset " + number(written_) + ": " +
                         std::strerror(error));
  failed_ = true;
  return false;
}

// Writes what of `length` bytes, from offset `at` of the uncompressed image, lies in
// the part.
bool image_checker::write_bytes(const uint8_t* data, size_t length, uint64_t at) {
  uint64_t from = std::max(at, part_start_);
  uint64_t to = std::min(at + length, part_end_);
  if (!extracting() || !writing_ || from >= to) {
    return true;
  }
  data += from - at;
  length = static_cast<size_t>(to - from);
  if (out_.sparse) {
    return write_sparse(data, length);
  }
  int error = write_fully(out_.fd, data, length);
  if (error != 0) {
    return write_failed(error);
  }
  written_ += length;
  return true;
}

// Writes the runs of blocks that hold data and seeks over those that are all zeros, a
// block at a time (a piece at a time for a block inflated in pieces), so that the file
// system leaves holes there, as cp --sparse does.
bool image_checker::write_sparse(const uint8_t* data, size_t length) {
  size_t step = std::min<size_t>(layout_.blocksize, out_room_);
  size_t at = 0;
  while (at < length) {
    bool zeros = all_zero(data + at, std::min(step, length - at));
    size_t end = at;
    while (end < length && all_zero(data + end, std::min(step, length - end)) == zeros) {
      end += std::min(step, length - end);
    }
    int error = 0;
    if (zeros) {
      error = lseek(out_.fd, static_cast<off_t>(end - at), SEEK_CUR) < 0 ? errno : 0;
    } else {
      error = write_fully(out_.fd, data + at, end - at);
    }
    if (error != 0) {
      return write_failed(error);
    }
    written_ += end - at;
    ends_in_hole_ = zeros;
    at = end;
  }
  return true;
}

// A hole at the end of the file has no bytes to give the file its length, whether the
// run went to the end or stopped after that hole.
void image_checker::finish_output() {
  if (extracting() && ends_in_hole_ &&
      ftruncate(out_.fd, static_cast<off_t>(out_.start + written_)) != 0) {
    write_failed(errno);
  }
}

void image_checker::cut_back_output() {
  // Pieces of a large block go out before its end is checked; a regular file can take
  // them back, so that what stays is the sound prefix.
  if (extracting() && writing_ && written_ > sound_written_ && out_.may_cut_back) {
    off_t sound_end = static_cast<off_t>(out_.start + sound_written_);
    if (ftruncate(out_.fd, sound_end) == 0 && lseek(out_.fd, sound_end, SEEK_SET) >= 0) {
      written_ = sound_written_;
      ends_in_hole_ = false;  // the file now has exactly its length
    }
  }
  writing_ = false;
}

// Reports a damaged block. Returns whether the run goes on past it.
bool image_checker::take_damage(const block_damage& damage) {
  events_.block_damaged(damage.block, damage.offset, damage.text);
  damaged_ = true;
  if (damage.not_matching) {
    ++blocks_not_matching_;
  }
  ++blocks_through_;
  ++blocks_checked_;
  ++blocks_damaged_;
  cut_back_output();
  // Only -v asks for every damaged block; without it the first one ends the run.
  return settings_.verbose;
}

// Hands the maker the digests of the unit's first `count` blocks, in order.
bool image_checker::give_digests(const unit_slot& unit, size_t count) {
  if (!settings_.maker) {
    return true;
  }
  for (size_t j = 0; j < count; ++j) {
    std::string problem = settings_.maker->add_block_digest(unit.digests.data() + j * DIGEST_SIZE);
    if (!problem.empty()) {
      report(problem);
      failed_ = true;
      return false;
    }
  }
  return true;
}

// Writes the unit's blocks in order, each run of sound ones in one go.
bool image_checker::write_blocks(unit_slot& unit) {
  if (settings_.inflate && !give_digests(unit, unit.count)) {
    return false;
  }
  size_t sound_from = 0;
  auto write_sound = [&](size_t until) {
    uint64_t bytes = extracting() ? uint64_t{layout_.blocksize} * (until - sound_from) : 0;
    uint64_t at = (unit.first_block + sound_from) * layout_.blocksize;
    if (!write_bytes(unit.out.get() + sound_from * layout_.blocksize, bytes, at)) {
      return false;
    }
    blocks_through_ += until - sound_from;
    // Without inflating, a block's range is all that was looked at.
    if (settings_.inflate) {
      blocks_checked_ += until - sound_from;
    }
    sound_written_ = written_;
    return true;
  };
  for (const block_damage& damage : unit.damage) {
    if (!write_sound(damage.index) || !take_damage(damage)) {
      return false;
    }
    sound_from = damage.index + 1;
  }
  return write_sound(unit.count);
}

bool image_checker::write_piece(unit_slot& unit) {
  if (!unit.damage.empty()) {
    piece_at_ = 0;
    return take_damage(unit.damage.front());
  }
  // A piece whose block the file ended in, or could not be read in, is never sound.
  if (!unit.stop.empty() && !unit.block_done) {
    return true;
  }
  uint64_t at = unit.first_block * layout_.blocksize + piece_at_;
  if (!write_bytes(unit.out.get(), unit.out_length, at)) {
    return false;
  }
  piece_at_ = unit.block_done ? 0 : piece_at_ + unit.out_length;
  if (unit.block_done && !give_digests(unit, 1)) {
    return false;
  }
  if (unit.block_done) {
    ++blocks_through_;
    ++blocks_checked_;
    sound_written_ = written_;
  }
  return true;
}

bool image_checker::write_unit(unsigned slot) {
  unit_slot& unit = slots_[slot];
  bool go_on = true;
  switch (unit.kind) {
    case unit_kind::blocks:
      go_on = write_blocks(unit);
      break;
    case unit_kind::piece:
      go_on = write_piece(unit);
      break;
    case unit_kind::end:
      if (unit.trailing) {
        events_.image_warning("trailing data after the end offset " + number(end_offset_) +
                              ", ignored");
      }
      if (!stream_size_matches()) {
        return false;
      }
      break;
  }
  if (!go_on) {
    return false;
  }
  show_progress(unit);
  if (!unit.stop.empty()) {
    // Pieces of the block the run stops in may have gone out already.
    cut_back_output();
    if (unit.stop_cuts_block) {
      ++blocks_checked_;
      ++blocks_damaged_;
      events_.block_damaged(unit.stop_block, unit.stop_offset, unit.stop);
    } else {
      report(unit.stop);
    }
    (unit.stop_is_damage ? damaged_ : failed_) = true;
    return false;
  }
  return unit.kind != unit_kind::end;
}

}  // namespace mivex
