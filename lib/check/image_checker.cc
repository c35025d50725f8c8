#include "lib/check/image_checker.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

// Inflated bytes that are only counted go into this much room at a time.
constexpr size_t SCRATCH_SIZE = 65536;

// Small blocks travel together, as many as fill this much room once inflated, so that
// the threads meet once for several blocks, not once for each.
constexpr uint32_t GROUP_ROOM = 256 << 10;

// With -l alone no block is inflated; its ranges are skipped this many at a time.
constexpr uint32_t RANGE_GROUP = 65536;

std::unique_ptr<uint8_t[]> try_allocate(size_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]);
}

}  // namespace

enum class unit_kind {
  blocks,  // whole blocks: compressed bytes for a worker, or only ranges with -l
  piece,   // inflated bytes of a block that the reader inflates in pieces
  end,     // every block has been read
};

// A block found damaged, by its place in its unit, its number and its offset.
struct image_checker::block_damage {
  size_t index;
  uint64_t block;
  uint32_t offset;
  std::string text;
};

struct image_checker::unit_slot {
  unit_kind kind = unit_kind::end;
  uint64_t first_block = 0;
  std::vector<uint32_t> starts;  // blocks: count + 1 offsets, each block's and the end
  size_t count = 0;              // blocks: how many
  std::unique_ptr<uint8_t[]> in;
  std::unique_ptr<uint8_t[]> out;
  size_t out_length = 0;             // piece: inflated bytes
  bool block_done = false;           // piece: it ends its block
  bool trailing = false;             // end: data follows the end offset
  std::vector<block_damage> damage;  // in block order
  std::string stop;                  // a problem after the unit's blocks that ends the run
  bool stop_is_damage = true;        // the stop is in the image, not in reading it
  bool stop_cuts_block = false;      // the file ends inside a block not yet counted
  uint64_t stop_block = 0;           // that block, and the offset its range starts at
  uint32_t stop_offset = 0;
};

namespace {

// A file is skipped through by seeking, as far as its length; a stream is read.
image_input input_for(int fd, bool from_stream) {
  struct stat status;
  if (from_stream || fstat(fd, &status) != 0) {
    return image_input(fd, false, 0);
  }
  return image_input(fd, true, static_cast<uint64_t>(status.st_size));
}

}  // namespace

image_checker::image_checker(const checker_settings& settings, check_events& events, int image_fd,
                             bool from_stream)
    : settings_(settings),
      events_(events),
      image_fd_(image_fd),
      from_stream_(from_stream),
      input_(input_for(image_fd, from_stream)) {}

image_checker::~image_checker() {
  if (cancel_fd_ >= 0) {
    close(cancel_fd_);
  }
}

void image_checker::report(const std::string& text) {
  events_.image_problem(text);
}

bool image_checker::read_layout() {
  uint8_t head[MIN_IMAGE_SIZE];
  read_result got = input_.read(head, sizeof head);
  if (got.error != 0) {
    report(cannot_read(input_.position(), got.error));
    failed_ = true;
    return false;
  }
  std::string problem = check_header(head, got.bytes, &layout_);
  if (!problem.empty()) {
    report(header_failure(problem, head, got.bytes));
    damaged_ = true;
    return false;
  }
  header_sound_ = true;
  end_offset_ = layout_.first_block;
  index_sound_ = read_index();
  return index_sound_;
}

// Looks further into a file whose header failed, for what else it may be. The check
// ends here anyway, so standard input may be read on.
std::string image_checker::header_failure(const std::string& problem, const uint8_t* head,
                                          size_t length) {
  std::vector<uint8_t> probe(head, head + length);
  if (length == MIN_IMAGE_SIZE) {
    probe.resize(FOREIGN_PROBE_SIZE);
    read_result more = input_.read(probe.data() + length, FOREIGN_PROBE_SIZE - length);
    probe.resize(length + more.bytes);
  }
  return header_problem(problem, probe.data(), probe.size());
}

// Reports a read of the index that came up short. Returns false, to end the check.
bool image_checker::index_cut_short(const read_result& got) {
  report(short_index_read(input_.position(), got.error, layout_.first_block));
  (got.error != 0 ? failed_ : damaged_) = true;
  return false;
}

// Checks entries 1 to block_count, keeping them when they cannot be read again.
bool image_checker::read_index() {
  if (from_stream_) {
    store_ = std::make_unique<entry_store>(settings_.index_memory);
  }
  // The input is read in order, so each read comes at the offset the check asks for.
  index_check checked = check_index(
      layout_,
      [this](uint8_t* buffer, size_t length, uint64_t) { return input_.read(buffer, length); },
      [this](const uint8_t* entries, size_t length) {
        return store_ ? store_->append(entries, length) : std::string();
      });
  if (!checked.problem.empty()) {
    report(checked.problem);
    (checked.damaged ? damaged_ : failed_) = true;
    return false;
  }
  end_offset_ = checked.last_entry;
  // The reserved slack between the used entries and the first block means nothing.
  uint64_t slack = layout_.first_block - layout_.index_end();
  read_result got = input_.skip(slack);
  return got.bytes == slack || index_cut_short(got);
}

bool image_checker::plan_slots() {
  uint32_t blocksize = layout_.blocksize;
  group_ = blocksize <= WHOLE_BLOCK_LIMIT ? std::max<uint32_t>(1, GROUP_ROOM / blocksize) : 1;
  out_room_ = blocksize <= WHOLE_BLOCK_LIMIT ? size_t{group_} * blocksize : WHOLE_BLOCK_LIMIT;
  in_room_ = compressed_room(static_cast<uint32_t>(out_room_));
  pipeline_plan plan{};
  if (!settings_.inflate) {
    group_ = RANGE_GROUP;
    in_room_ = 0;
    out_room_ = 0;
  } else {
    plan = plan_pipeline(settings_.workers, in_room_ + out_room_, settings_.memory_budget);
  }
  workers_ = plan.workers;
  slots_.resize(plan.slots);
  bool have_memory = true;
  for (unit_slot& slot : slots_) {
    slot.in = try_allocate(in_room_);
    slot.out = try_allocate(out_room_);
    slot.starts.reserve(group_ + 1);
    have_memory = have_memory && slot.in && slot.out;
  }
  for (unsigned i = 0; i < workers_; ++i) {
    inflaters_.push_back(std::make_unique<block_inflater>());
  }
  if (!have_memory) {
    report("cannot get the memory for " + number(slots_.size()) + " units of blocks in flight");
    failed_ = true;
  }
  return have_memory;
}

// Works out which blocks the part touches and how much of the file lies before the
// first of them. Returns false when no block is to be read.
bool image_checker::plan_part() {
  uint64_t blocksize = layout_.blocksize;
  uint64_t size = blocksize * layout_.block_count;
  part_start_ = std::min(settings_.part_offset, size);
  part_end_ = part_start_ + std::min(settings_.part_length, size - part_start_);
  next_block_ = part_start_ / blocksize;
  end_block_ = (part_end_ + blocksize - 1) / blocksize;
  next_start_ = layout_.first_block;
  whole_ = part_start_ == 0 && part_end_ == size;
  // An image of no blocks is still read to its end, for what may follow it.
  if (whole_) {
    return true;
  }
  if (part_start_ == part_end_) {
    return false;
  }
  uint32_t range_end = 0;
  int error = cursor_->entry(next_block_, &next_start_);
  if (error == 0) {
    error = cursor_->entry(end_block_, &range_end);
  }
  if (error != 0) {
    report(std::string("cannot read the index again: ") + std::strerror(error));
    failed_ = true;
    return false;
  }
  skip_before_part_ = next_start_ - layout_.first_block;
  // Progress is told from the part's first block on, so that it runs from 0 to its range.
  part_from_ = next_start_;
  compressed_reached_ = next_start_;
  part_range_ = range_end > next_start_ ? range_end - next_start_ : 0;
  return true;
}

void image_checker::check_blocks(const output_target& out) {
  out_ = out;
  cursor_ = std::make_unique<index_cursor>(image_fd_, store_.get(), layout_);
  if (!plan_part() || !plan_slots()) {
    return;
  }
  // A reader waiting on a quiet pipe must learn when the writer has stopped.
  if (workers_ > 1 && from_stream_) {
    cancel_fd_ = eventfd(0, EFD_CLOEXEC);
    input_.set_cancel_fd(cancel_fd_);
  }
  start_progress();
  run_ordered_pipeline(*this, workers_, static_cast<unsigned>(slots_.size()));
  finish_output();
  events_.blocks_finished();
}

void image_checker::start_progress() {
  if (!whole_) {
    events_.blocks_starting(part_range_);
    return;
  }
  struct stat status;
  bool sized = fstat(image_fd_, &status) == 0 && S_ISREG(status.st_mode);
  events_.blocks_starting(sized ? static_cast<uint64_t>(status.st_size) : 0);
}

void image_checker::show_progress(const unit_slot& unit) {
  // Blocks are laid out in order, so the end of the last one written is how far the
  // image has been read; a block in pieces counts once it is whole.
  if (unit.kind == unit_kind::blocks && unit.count > 0) {
    compressed_reached_ = unit.starts[unit.count];
  }
  uint64_t made = extracting() ? written_ : blocks_through_ * uint64_t{layout_.blocksize};
  events_.blocks_progress(compressed_reached_ - part_from_, made);
}

// ---------------------------------------------------------------------------------
// The reader.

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
  return continue_stream(unit);
}

bool image_checker::feed_stream(unit_slot& unit) {
  uint64_t length = stream_end_ - next_start_;
  size_t wanted = static_cast<size_t>(std::min<uint64_t>(in_room_, length - stream_given_));
  read_result got = input_.read(stream_chunk_.get(), wanted);
  stream_given_ += got.bytes;
  if (got.bytes < wanted) {
    streaming_ = false;
    return read_short(unit, got, next_block_, next_start_, stream_end_);
  }
  stream_inflater_.give_input(stream_chunk_.get(), got.bytes);
  return true;
}

void image_checker::end_stream() {
  streaming_ = false;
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
        end_stream();
        return true;
      case inflate_step::damaged:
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
  return false;
}

// ---------------------------------------------------------------------------------
// The workers.

void image_checker::process_unit(unsigned slot, unsigned worker) {
  unit_slot& unit = slots_[slot];
  if (unit.kind != unit_kind::blocks || !settings_.inflate) {
    return;
  }
  block_inflater& inflater = *inflaters_[worker];
  for (size_t j = 0; j < unit.count; ++j) {
    uint32_t start = unit.starts[j];
    // Bytes that are only checked all go to the slot's first block, which stays in cache.
    inflate_step step = inflater.inflate_whole(
        unit.in.get() + (start - unit.starts[0]), unit.starts[j + 1] - start,
        unit.out.get() + (extracting() ? j * layout_.blocksize : 0), layout_.blocksize, start);
    if (step != inflate_step::done) {
      unit.damage.push_back({j, unit.first_block + j, start,
                             "block " + number(unit.first_block + j) + " at offset " +
                                 number(start) + ": " + inflater.damage()});
      // Without -v the first damaged block ends the run; the rest would go unheard.
      if (!settings_.verbose) {
        return;
      }
    }
  }
}

// ---------------------------------------------------------------------------------
// The writer.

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
  ++blocks_through_;
  ++blocks_checked_;
  ++blocks_damaged_;
  cut_back_output();
  // Only -v asks for every damaged block; without it the first one ends the run.
  return settings_.verbose;
}

// Writes the unit's blocks in order, each run of sound ones in one go.
bool image_checker::write_blocks(unit_slot& unit) {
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

void image_checker::cancel_reading() {
  cancel_reads(cancel_fd_);
}

}  // namespace mivex
