#include "lib/check/image_checker.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/check/checker_units.h"
#include "lib/format/helpers.h"
#include "lib/trust/trusted_manifest.h"

namespace mivex {

namespace {

// Small blocks travel together, as many as fill this much room once inflated, so that
// the threads meet once for several blocks, not once for each.
constexpr uint32_t GROUP_ROOM = 256 << 10;

// With -l alone no block is inflated; its ranges are skipped this many at a time.
constexpr uint32_t RANGE_GROUP = 65536;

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
  struct stat status;
  if (!from_stream_ && fstat(image_fd_, &status) == 0) {
    image_size_ = static_cast<uint64_t>(status.st_size);
  }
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
  if (digesting()) {
    layout_digest_.add(head, got.bytes);
  }
  index_sound_ = read_index();
  return index_sound_ && conclude_layout_digest();
}

// Hands the digest of the header and index to the maker, and compares the image with the
// manifest: a stream's size only at its end, where it is known.
bool image_checker::conclude_layout_digest() {
  if (!digesting()) {
    return true;
  }
  uint8_t digest[DIGEST_SIZE];
  if (!layout_digest_.finish(digest)) {
    report("cannot digest the header and index: libcrypto failed");
    failed_ = true;
    return false;
  }
  if (settings_.maker) {
    settings_.maker->set_layout_digest(digest);
  }
  if (!settings_.manifest) {
    return true;
  }
  const manifest& expected = settings_.manifest->contents;
  uint64_t size = from_stream_ ? expected.image_size() : image_size_;
  std::string problem =
      expected.check_digested_layout(size, layout_.blocksize, layout_.block_count, digest);
  if (!problem.empty()) {
    report(problem);
    damaged_ = true;
    return false;
  }
  matches_manifest_ = true;
  return true;
}

bool image_checker::stream_size_matches() {
  if (!settings_.manifest || !from_stream_) {
    return true;
  }
  std::string problem = settings_.manifest->contents.check_size(image_size_);
  if (problem.empty()) {
    return true;
  }
  report(problem);
  damaged_ = true;
  matches_manifest_ = false;
  return false;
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
      [this](uint8_t* buffer, size_t length, uint64_t) {
        read_result got = input_.read(buffer, length);
        // A failure of libcrypto shows when the digest is finished.
        if (digesting()) {
          layout_digest_.add(buffer, got.bytes);
        }
        return got;
      },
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
    if (digesting() && settings_.inflate) {
      slot.digests.resize(size_t{group_} * DIGEST_SIZE);
    }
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
// The workers.

void image_checker::process_unit(unsigned slot, unsigned worker) {
  unit_slot& unit = slots_[slot];
  if (unit.kind != unit_kind::blocks || !settings_.inflate) {
    return;
  }
  block_inflater& inflater = *inflaters_[worker];
  for (size_t j = 0; j < unit.count; ++j) {
    uint32_t start = unit.starts[j];
    const uint8_t* stream = unit.in.get() + (start - unit.starts[0]);
    size_t length = unit.starts[j + 1] - start;
    if (digesting() && !digest_block(unit, j, unit.first_block + j, start, stream, length)) {
      if (!settings_.verbose || !unit.stop.empty()) {
        return;
      }
      continue;
    }
    // Bytes that are only checked all go to the slot's first block, which stays in cache.
    inflate_step step = inflater.inflate_whole(
        stream, length, unit.out.get() + (extracting() ? j * layout_.blocksize : 0),
        layout_.blocksize, start);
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

std::string image_checker::not_matching(uint64_t block, uint32_t start, uint64_t length) const {
  return block_not_matching(*settings_.manifest, block) + " (its stream of " + number(length) +
         " bytes at offset " + number(start) + ")";
}

// Takes the digest of the unit's block j, number `block`, whose range starts at `start`,
// before it is inflated. A block whose stream differs from the manifest's digest is
// damaged and never inflated. Returns false for such a block, and when the digest cannot
// be taken, which ends the run after the blocks before it.
bool image_checker::digest_block(unit_slot& unit, size_t j, uint64_t block, uint32_t start,
                                 const uint8_t* stream, size_t length) {
  uint8_t* digest = unit.digests.data() + j * DIGEST_SIZE;
  if (!sha256(stream, length, digest)) {
    unit.count = j;
    unit.stop = "cannot digest block " + number(block) + ": libcrypto failed";
    unit.stop_is_damage = false;
    unit.stop_cuts_block = false;
    return false;
  }
  if (settings_.manifest && !settings_.manifest->contents.digest_matches(block, digest)) {
    unit.damage.push_back({j, block, start, not_matching(block, start, length), true});
    return false;
  }
  return true;
}

}  // namespace mivex
