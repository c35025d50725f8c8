/*
 * Checks a compressed block image from its header to its last block and, when asked, writes the
 * inflated blocks out. read_layout must succeed first: it checks the header and the index and
 * leaves the input at the first block, where check_blocks takes over. From there each unit of work
 * travels in a slot: read_unit fills it, process_unit inflates it if it holds a whole block, and
 * write_unit reports its problem or writes its bytes. The results gather in two flags, damaged_
 * for faults in the image and failed_ for faults in the run itself, such as read, write or memory
 * errors, and print_summary turns them into a verdict.
 */
#include "unmivex/image_checker.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mivex {

namespace {

// The index is read, checked and kept this many bytes at a time.
constexpr size_t INDEX_CHUNK = 65536;

// Inflated bytes that are only counted go into this much room at a time.
constexpr size_t SCRATCH_SIZE = 65536;

std::string number(uint64_t value) {
  return std::to_string(value);
}

// Returns null instead of throwing when memory runs out, and leaves the bytes uninitialised. A
// size of 0, as in a run that does not inflate, still yields a real one-byte buffer, so callers
// can take null to mean failure.
std::unique_ptr<uint8_t[]> try_allocate(size_t bytes) {
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[std::max<size_t>(bytes, 1)]);
}

}  // namespace

// read_unit returns true with a block or a piece and false with an end or a stop. The last two
// still have to reach write_unit, which prints their message and ends the run.
enum class unit_kind {
  block,  // one whole block: compressed bytes for a worker, or only a range with -l
  piece,  // inflated bytes of a block that the reader inflates in pieces
  end,    // every block has been read
  stop,   // a problem that ends the run
};

// A slot is reused for one unit after another. Its two buffers are allocated once in plan_slots,
// while read_unit resets the lengths, the flags and the problem before each use.
struct image_checker::unit_slot {
  unit_kind kind = unit_kind::stop;
  uint64_t block = 0;
  uint32_t start = 0;
  std::unique_ptr<uint8_t[]> in;
  size_t in_length = 0;
  std::unique_ptr<uint8_t[]> out;
  size_t out_length = 0;
  bool block_done = false;   // a piece that ends its block
  bool trailing = false;     // an end unit: data follows the end offset
  // On a block or a piece this marks one damaged block, and reading can go on behind it; on a stop
  // it ends the run.
  std::string problem;       // what is wrong, if anything
  // Read only for a stop unit, where it chooses between damaged_ and failed_.
  bool image_damage = true;  // the problem is in the image, not in reading it
};

// A seekable image gets its input rebuilt with the file's size; a stream, or a file whose fstat
// fails, keeps the size of 0 given at first.
image_checker::image_checker(const checker_settings& settings, int image_fd, bool from_stream)
    : settings_(settings),
      image_fd_(image_fd),
      from_stream_(from_stream),
      input_(image_fd, !from_stream, 0) {
  struct stat status;
  if (!from_stream && fstat(image_fd, &status) == 0) {
    input_ = image_input(image_fd, true, static_cast<uint64_t>(status.st_size));
  }
}

// Only the eventfd made in check_blocks is closed here. The image and output descriptors stay open
// for the caller.
image_checker::~image_checker() {
  if (cancel_fd_ >= 0) {
    close(cancel_fd_);
  }
}

void image_checker::report(const std::string& text) const {
  std::fprintf(settings_.messages, "unmivex: %s: %s\n", settings_.image_name.c_str(), text.c_str());
}

bool image_checker::read_layout() {
  uint8_t head[MIN_IMAGE_SIZE];
  read_result got = input_.read(head, sizeof head);
  if (got.error != 0) {
    report("cannot read at offset " + number(input_.position()) + ": " + std::strerror(got.error));
    failed_ = true;
    return false;
  }
  // A short read is not an error yet: the count goes to check_header along with the bytes, so a
  // file that ends inside the header is judged there.
  std::string problem = check_header(head, got.bytes, &layout_);
  if (!problem.empty()) {
    report(problem);
    damaged_ = true;
    return false;
  }
  end_offset_ = layout_.first_block;
  return read_index();
}

// Checks each entry against the one before it. Entry k is the end offset of block k - 1, so k
// starts at 1 and the first block's offset stands in as the entry before it.
bool image_checker::read_index() {
  // A stream cannot be read twice, so its entries are kept for check_blocks. For a file store_
  // stays null and the cursor is given the descriptor to work from.
  if (from_stream_) {
    store_ = std::make_unique<entry_store>(settings_.index_memory);
  }
  std::vector<uint8_t> chunk(INDEX_CHUNK);
  uint64_t k = 1;
  uint32_t previous = layout_.first_block;
  while (input_.position() < layout_.index_end()) {
    size_t wanted = static_cast<size_t>(
        std::min<uint64_t>(INDEX_CHUNK, layout_.index_end() - input_.position()));
    read_result got = input_.read(chunk.data(), wanted);
    // Runs over whatever arrived, even after a short read, so a bad entry is reported ahead of the
    // truncation behind it. With 10 bytes read, the entries at 0 and 4 are checked and the last 2
    // bytes are left alone.
    for (size_t at = 0; at + 4 <= got.bytes; at += 4, ++k) {
      uint32_t entry = load_be32(chunk.data() + at);
      std::string problem = check_entry(k, entry, previous);
      if (!problem.empty()) {
        report(problem);
        damaged_ = true;
        return false;
      }
      previous = entry;
    }
    if (got.bytes < wanted) {
      if (got.error != 0) {
        report("cannot read at offset " + number(input_.position()) + ": " +
               std::strerror(got.error));
        failed_ = true;
      } else {
        report(truncation(input_.position(), inside_index(layout_.first_block)));
        damaged_ = true;
      }
      return false;
    }
    if (store_ != nullptr) {
      std::string problem = store_->append(chunk.data(), got.bytes);
      if (!problem.empty()) {
        report(problem);
        failed_ = true;
        return false;
      }
    }
  }
  // The last entry is where the image's data ends. With no blocks the loop never runs and this is
  // the first block's offset.
  end_offset_ = previous;
  // The reserved slack between the used entries and the first block means nothing.
  uint64_t slack = layout_.first_block - layout_.index_end();
  // Skipped by reading position rather than ignored, because check_blocks reads on from wherever
  // the input stands.
  read_result got = input_.skip(slack);
  if (got.bytes < slack) {
    if (got.error != 0) {
      report("cannot read at offset " + number(input_.position()) + ": " +
             std::strerror(got.error));
      failed_ = true;
    } else {
      report(truncation(input_.position(), inside_index(layout_.first_block)));
      damaged_ = true;
    }
    return false;
  }
  return true;
}

void image_checker::print_listing(FILE* out) const {
  // Widened before multiplying, so that the product is computed in 64 bits.
  uint64_t uncompressed = uint64_t{layout_.blocksize} * layout_.block_count;
  uint64_t room = layout_.first_block - HEADER_SIZE;
  std::fprintf(out, "Block size: %lu\n", static_cast<unsigned long>(layout_.blocksize));
  std::fprintf(out, "Block count: %lu\n", static_cast<unsigned long>(layout_.block_count));
  std::fprintf(out, "Uncompressed size: %llu\n", static_cast<unsigned long long>(uncompressed));
  std::fprintf(out, "Compressed size: %lu\n", static_cast<unsigned long>(end_offset_));
  if (uncompressed == 0) {
    std::fputs("Ratio: none (no blocks)\n", out);
  } else {
    // The end offset counts from the start of the image, so header and index room are included. An
    // end offset of 1638400 for 100 blocks of 65536 bytes gives 25.0%.
    std::fprintf(out, "Ratio: %.1f%% of the uncompressed size\n",
                 100.0 * end_offset_ / static_cast<double>(uncompressed));
  }
  std::fprintf(out, "Index room: %llu bytes (%llu entries), %llu used, slack %llu bytes\n",
               static_cast<unsigned long long>(room), static_cast<unsigned long long>(room / 4),
               static_cast<unsigned long long>(layout_.used_index_bytes()),
               static_cast<unsigned long long>(room - layout_.used_index_bytes()));
  std::fprintf(out, "Script: %s\n", layout_.standard_script ? "standard" : "not the standard one");
}

// Sizes the slots for whole blocks up to WHOLE_BLOCK_LIMIT. A larger block size does not enlarge
// them; read_block sends such blocks through in pieces. Returns false, with failed_ set, if any
// buffer could not be had.
bool image_checker::plan_slots() {
  uint32_t whole = std::min(layout_.blocksize, WHOLE_BLOCK_LIMIT);
  in_room_ = settings_.inflate ? compressed_room(whole) : 0;
  out_room_ = settings_.inflate ? whole : 0;
  pipeline_plan plan{};
  if (settings_.inflate) {
    plan = plan_pipeline(settings_.workers, in_room_ + out_room_, settings_.memory_budget);
  }
  workers_ = plan.workers;
  slots_.resize(plan.slots);
  bool have_memory = true;
  for (unit_slot& slot : slots_) {
    slot.in = try_allocate(in_room_);
    slot.out = try_allocate(out_room_);
    have_memory = have_memory && slot.in && slot.out;
  }
  // One inflater for each worker, since process_unit picks its own by worker number and shares it
  // with no other.
  for (unsigned i = 0; i < workers_; ++i) {
    inflaters_.push_back(std::make_unique<block_inflater>());
  }
  if (!have_memory) {
    report("cannot get the memory for " + number(slots_.size()) + " blocks in flight");
    failed_ = true;
  }
  return have_memory;
}

void image_checker::check_blocks(int out_fd, const std::string& out_name) {
  out_fd_ = out_fd;
  out_name_ = out_name;
  struct stat status;
  out_truncatable_ = out_fd >= 0 && fstat(out_fd, &status) == 0 && S_ISREG(status.st_mode);
  next_start_ = layout_.first_block;
  cursor_ = std::make_unique<index_cursor>(image_fd_, store_.get(), layout_);
  // Must come before the pipeline starts, as it sets workers_ and slots_. On failure it has
  // already reported the problem.
  if (!plan_slots()) {
    return;
  }
  // A reader waiting on a quiet pipe must learn when the writer has stopped.
  if (workers_ > 1 && from_stream_) {
    cancel_fd_ = eventfd(0, EFD_CLOEXEC);
    input_.set_cancel_fd(cancel_fd_);
  }
  run_ordered_pipeline(*this, workers_, static_cast<unsigned>(slots_.size()));
}

// Always returns false, so a reading method can fill the unit and end the reading in one return
// statement.
bool image_checker::stop_unit(unit_slot& unit, std::string problem, bool image_damage) {
  unit.kind = unit_kind::stop;
  unit.problem = std::move(problem);
  unit.image_damage = image_damage;
  return false;
}

bool image_checker::read_failure(unit_slot& unit, int error) {
  return stop_unit(
      unit, "cannot read at offset " + number(input_.position()) + ": " + std::strerror(error),
      false);
}

// Tells a failed read from an image that simply ends too early: the first is a failure of the run,
// the second is damage.
bool image_checker::read_short(unit_slot& unit, const read_result& got, uint64_t block,
                               uint32_t start, uint32_t end) {
  if (got.error != 0) {
    return read_failure(unit, got.error);
  }
  return stop_unit(unit, truncation(input_.position(), inside_block(block, start, end)), true);
}

void image_checker::advance(uint32_t end) {
  ++next_block_;
  next_start_ = end;
}

// Fills one slot with the next unit in image order. Neither this nor the methods it calls touch
// damaged_ or failed_; a problem travels in the unit, so it is reported in its turn, after the
// blocks before it.
bool image_checker::read_unit(unsigned slot, uint64_t) {
  unit_slot& unit = slots_[slot];
  unit.problem.clear();
  unit.block_done = false;
  unit.trailing = false;
  unit.in_length = 0;
  unit.out_length = 0;
  if (skip_left_ > 0) {
    // The damaged block before this unit still has bytes in its range.
    uint64_t left = skip_left_;
    skip_left_ = 0;
    read_result got = input_.skip(left);
    if (got.bytes < left) {
      // next_start_ has already moved on to the end of the damaged block, so it serves as the end
      // of the range here.
      return read_short(unit, got, skipped_block_, skipped_start_, next_start_);
    }
  }
  if (streaming_) {
    return continue_stream(unit);
  }
  if (next_block_ == layout_.block_count) {
    return read_end(unit);
  }
  return read_block(unit);
}

bool image_checker::read_block(unit_slot& unit) {
  uint32_t end = 0;
  int error = cursor_->entry(next_block_ + 1, &end);
  if (error != 0) {
    return stop_unit(unit, std::string("cannot read the index again: ") + std::strerror(error),
                     false);
  }
  // The index was checked before, but a file may change under a reader.
  std::string problem = check_entry(next_block_ + 1, end, next_start_);
  if (!problem.empty()) {
    return stop_unit(unit, problem, true);
  }
  unit.kind = unit_kind::block;
  unit.block = next_block_;
  unit.start = next_start_;
  // An end below next_start_ would wrap round to a huge length, which is why the entry is checked
  // first. If block 4 starts at 1000 and entry 5 is 1600, the length is 600 and the next block
  // starts at 1600.
  uint64_t length = end - next_start_;
  if (!settings_.inflate) {
    read_result got = input_.skip(length);
    if (got.bytes < length) {
      return read_short(unit, got, next_block_, next_start_, end);
    }
    advance(end);
    return true;
  }
  // Both sides must fit the slot. A block that fails either test is inflated here by the reader,
  // piece by piece, instead of by a worker.
  if (length <= in_room_ && layout_.blocksize <= out_room_) {
    read_result got = input_.read(unit.in.get(), static_cast<size_t>(length));
    if (got.bytes < length) {
      return read_short(unit, got, next_block_, next_start_, end);
    }
    unit.in_length = got.bytes;
    advance(end);
    return true;
  }
  // Allocated when the first such block turns up and kept for later ones.
  if (!stream_chunk_) {
    stream_chunk_ = try_allocate(in_room_);
    stream_scratch_ = try_allocate(SCRATCH_SIZE);
    if (!stream_chunk_ || !stream_scratch_) {
      return stop_unit(unit, "cannot get the memory to inflate block " + number(next_block_),
                       false);
    }
  }
  streaming_ = true;
  stream_end_ = end;
  stream_given_ = 0;
  stream_inflater_.start(layout_.blocksize, length, next_start_);
  return continue_stream(unit);
}

// Gives the inflater the next part of the block's range, never reading past its end. With an
// in_room_ of 65536, a range of 150000 bytes goes in as 65536, 65536 and 18928. The chunk is
// overwritten each time, so this is called only once the inflater asks for input.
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

// Inflates until the slot is full or the block ends. When extracting, a block of 2.5 times
// out_room_ needs at least three units, and streaming_ makes read_unit come back here for the
// rest. When only checking, the output goes to scratch and the whole block passes as a single
// unit.
bool image_checker::continue_stream(unit_slot& unit) {
  unit.kind = unit_kind::piece;
  unit.block = next_block_;
  unit.start = next_start_;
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
        // Leaves the switch, not the loop: the scratch bytes are dropped and the next round
        // overwrites them.
        break;
      case inflate_step::need_input:
        if (!feed_stream(unit)) {
          return false;
        }
        break;
      case inflate_step::done:
        streaming_ = false;
        unit.block_done = true;
        advance(stream_end_);
        return true;
      case inflate_step::damaged:
        streaming_ = false;
        unit.problem = "block " + number(next_block_) + " at offset " + number(next_start_) + ": " +
                       stream_inflater_.damage();
        // The input must still reach the next block. With 65536 of 150000 bytes given, 84464 are
        // left for the next read_unit to skip. Block and start are saved because advance moves
        // both on.
        skip_left_ = (stream_end_ - next_start_) - stream_given_;
        skipped_block_ = next_block_;
        skipped_start_ = next_start_;
        advance(stream_end_);
        // True although the block is damaged, since the index still says where the next one
        // starts.
        return true;
    }
  }
}

bool image_checker::read_end(unit_slot& unit) {
  unit.kind = unit_kind::end;
  uint8_t probe;
  // One byte is enough to tell whether anything follows the end offset.
  read_result got = input_.read(&probe, 1);
  if (got.error != 0 && got.bytes == 0) {
    return read_failure(unit, got.error);
  }
  unit.trailing = got.bytes > 0;
  return false;
}

void image_checker::process_unit(unsigned slot, unsigned worker) {
  unit_slot& unit = slots_[slot];
  // Pieces were inflated by the reader, and end and stop units carry no data.
  if (unit.kind != unit_kind::block || !settings_.inflate) {
    return;
  }
  block_inflater& inflater = *inflaters_[worker];
  if (inflater.inflate_whole(unit.in.get(), unit.in_length, unit.out.get(), layout_.blocksize,
                             unit.start, settings_.fast_inflate) != inflate_step::done) {
    unit.problem = "block " + number(unit.block) + " at offset " + number(unit.start) + ": " +
                   inflater.damage();
  }
}

// Returns true without writing when only checking, or once cut_back_output has turned writing off.
// False means that a write failed and was reported.
bool image_checker::write_bytes(const uint8_t* data, size_t length) {
  if (!extracting() || !writing_) {
    return true;
  }
  int error = write_fully(out_fd_, data, length);
  if (error != 0) {
    std::fprintf(settings_.messages, "unmivex: %s: cannot write at offset %llu: %s\n",
                 out_name_.c_str(), static_cast<unsigned long long>(written_),
                 std::strerror(error));
    failed_ = true;
    return false;
  }
  written_ += length;
  return true;
}

void image_checker::cut_back_output() {
  // Pieces of a large block go out before its end is checked; a regular file can take
  // them back, so that what stays is the sound prefix.
  if (extracting() && writing_ && written_ > sound_written_ && out_truncatable_) {
    // ftruncate leaves the file position where it was, so lseek brings it back to the new end.
    if (ftruncate(out_fd_, static_cast<off_t>(sound_written_)) == 0 &&
        lseek(out_fd_, static_cast<off_t>(sound_written_), SEEK_SET) >= 0) {
      written_ = sound_written_;
    }
  }
  // Holds for the rest of the run: with -v later blocks are still checked, but none of them is
  // written after the damaged one.
  writing_ = false;
}

// Returns whether the run should go on. Damaged blocks count as checked too; a stop unit counts as
// neither checked nor damaged.
bool image_checker::write_unit(unsigned slot) {
  unit_slot& unit = slots_[slot];
  if (!unit.problem.empty()) {
    report(unit.problem);
    if (unit.kind == unit_kind::stop) {
      (unit.image_damage ? damaged_ : failed_) = true;
      return false;
    }
    damaged_ = true;
    ++blocks_checked_;
    ++blocks_damaged_;
    cut_back_output();
    // Only -v asks for every damaged block; without it the first one ends the run.
    return settings_.verbose;
  }
  switch (unit.kind) {
    case unit_kind::block:
      if (!write_bytes(unit.out.get(), extracting() ? layout_.blocksize : 0)) {
        return false;
      }
      ++blocks_checked_;
      // Moves only when a block is complete, so it marks the point that cut_back_output returns
      // to. Pieces in the middle of a block advance written_ alone.
      sound_written_ = written_;
      return true;
    case unit_kind::piece:
      if (!write_bytes(unit.out.get(), unit.out_length)) {
        return false;
      }
      if (unit.block_done) {
        ++blocks_checked_;
        sound_written_ = written_;
      }
      return true;
    case unit_kind::end:
      if (unit.trailing) {
        report("warning: trailing data after the end offset " + number(end_offset_) + ", ignored");
      }
      return false;
    case unit_kind::stop:
      return false;
  }
  return false;
}

// Wakes a reader that waits on a stream. An eventfd takes writes of eight bytes, hence the
// uint64_t, and without one there is nothing to do.
void image_checker::cancel_reading() {
  if (cancel_fd_ >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(cancel_fd_, &one, sizeof one);
    (void)ignored;
  }
}

// A failed run is called failed even if damage was found too, because it may not have seen the
// whole image. The parameter hides the method of the same name.
void image_checker::print_summary(bool extracting) const {
  const char* verdict = failed_ ? "failed" : damaged_ ? "damaged" : "sound";
  std::fprintf(settings_.messages, "unmivex: %s: %s, %llu of %lu blocks checked, %llu damaged",
               settings_.image_name.c_str(), verdict,
               static_cast<unsigned long long>(blocks_checked_),
               static_cast<unsigned long>(layout_.block_count),
               static_cast<unsigned long long>(blocks_damaged_));
  if (extracting) {
    std::fprintf(settings_.messages, ", %llu bytes written",
                 static_cast<unsigned long long>(written_));
  }
  std::fputc('\n', settings_.messages);
}

}  // namespace mivex
