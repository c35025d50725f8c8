/*
 * Turns an input file or stream into a compressed image in one pass. image_builder opens the
 * files, fixes the size of the index, leaves a hole for header and index, and then hands itself to
 * run_ordered_pipeline, which calls back to read, compress and write blocks held in a fixed set of
 * slots. The write step turns each block's length into a running file position, and those
 * positions become the index written over the hole at the end. In run, the index size sets where
 * the first block goes, and the slots must exist before the pipeline starts.
 */
#include "lib/build/builder.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "lib/build/block_compressor.h"
#include "lib/format/format.h"
#include "lib/format/helpers.h"
#include "lib/format/index_block.h"
#include "lib/format/io.h"
#include "lib/format/ordered_pipeline.h"

namespace mivex {

namespace {

// Blocks in flight may take at most this much memory together; past it the pipeline
// gets fewer slots, and a block size too big for even a few runs everything in turn.
constexpr uint64_t SLOT_MEMORY_BUDGET = 64ull << 20;

struct malloc_deleter {
  void operator()(uint8_t* p) const { std::free(p); }
};
using byte_buffer = std::unique_ptr<uint8_t, malloc_deleter>;

// One block on its way from the input to the output.
struct block_slot {
  byte_buffer input;   // blocksize bytes
  byte_buffer output;  // compressed_room(blocksize) bytes
  uint32_t bytes_read = 0;
  int read_error = 0;
  bool last = false;  // no block follows this one
  uLongf compressed_length = 0;
  int zlib_result = Z_OK;
};

// A failure's text, formatted like printf.
std::string text_of(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string text_of(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  return text;
}

// read_unit, process_unit and write_unit meet through the slot they are given. While the pipeline
// runs, position_, blocks_written_ and index_ are touched by the write step alone, so the order of
// its calls decides the file's layout.
class image_builder final : public ordered_work {
 public:
  image_builder(const build_settings& settings, build_events& events)
      : settings_(settings), events_(events) {}
  ~image_builder() override;

  int run();

  bool read_unit(unsigned slot, uint64_t seq) override;
  void process_unit(unsigned slot, unsigned worker) override;
  bool write_unit(unsigned slot) override;
  void cancel_reading() override;

 private:
  bool open_files();
  void settle_image_size();
  bool size_index();
  bool reserve_header_and_index();
  void plan_threads();
  bool allocate_slots();
  bool write_block(block_slot& block);
  bool finish_image();
  void compress_zero_block(block_compressor& compressor);
  void compress_block(block_slot& block, block_compressor& compressor);

  const build_settings& settings_;
  build_events& events_;
  int input_fd_ = -1;
  int output_fd_ = -1;
  int cancel_fd_ = -1;
  image_layout layout_;
  index_block index_;
  std::vector<block_slot> slots_;
  unsigned workers_ = 1;
  unsigned slot_count_ = 1;
  std::vector<std::unique_ptr<block_compressor>> compressors_;  // one per worker
  uint64_t position_ = 0;
  uint64_t blocks_written_ = 0;
  bool failed_ = false;

  // Filesystem images hold long runs of zeros; such blocks are compressed once.
  std::once_flag zero_block_once_;
  // Filled inside call_once and only read afterwards, so workers can copy from it at the same
  // time.
  block_slot zero_block_;
};

image_builder::~image_builder() {
  for (int fd : {input_fd_, output_fd_, cancel_fd_}) {
    if (fd >= 0) {
      close(fd);
    }
  }
}

// Whether the output path names the regular file the input already reads: opening it
// for writing would empty the input before a byte of it was read.
bool output_is_input(int input_fd, const std::string& outfile) {
  struct stat input;
  struct stat output;
  // Device and inode decide, so a symbolic or hard link to the input is caught as well. An output
  // that does not exist yet fails stat and counts as different.
  return fstat(input_fd, &input) == 0 && S_ISREG(input.st_mode) &&
         stat(outfile.c_str(), &output) == 0 && input.st_dev == output.st_dev &&
         input.st_ino == output.st_ino;
}

bool is_directory(int fd) {
  struct stat status;
  return fstat(fd, &status) == 0 && S_ISDIR(status.st_mode);
}

bool image_builder::open_files() {
  // The output is created or emptied only once the input is open: a mistyped input name
  // must not cost the image that the output path already holds.
  if (settings_.infile == "-") {
    // A duplicate lets the destructor close input_fd_ like any opened file while descriptor 0
    // stays open.
    input_fd_ = dup(STDIN_FILENO);
  } else {
    input_fd_ = open(settings_.infile.c_str(), O_RDONLY);
  }
  if (input_fd_ < 0) {
    events_.failed(std::string("Opening input: ") + std::strerror(errno));
    return false;
  }
  // A directory opens, and only its first read fails: that failure is told here, before
  // the output is touched, in the words the read would have had.
  if (is_directory(input_fd_)) {
    events_.failed(std::string("Could not read from input file: ") + std::strerror(EISDIR));
    return false;
  }
  if (output_is_input(input_fd_, settings_.outfile)) {
    events_.failed("Input and output are the same file; it is left as it is.");
    return false;
  }
  output_fd_ = open(settings_.outfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (output_fd_ < 0) {
    events_.failed(std::string("Opening output: ") + std::strerror(errno));
    return false;
  }
  return true;
}

void image_builder::settle_image_size() {
  layout_.imagesize = settings_.imagesize;
  struct stat status;
  // A pipe reports no size, so the size from the settings stays in force, as it does when it is
  // forced; size_determined then stays false.
  if (settings_.imagesize_forced || fstat(input_fd_, &status) != 0 || status.st_size <= 0) {
    return;
  }
  layout_.imagesize = static_cast<uint64_t>(status.st_size);
  layout_.size_determined = true;
  events_.input_size_found(layout_.imagesize);
}

bool image_builder::size_index() {
  // One block more than the size fills takes the partial last block; one entry more
  // than the blocks holds the end offset.
  layout_.guessed_blocks = layout_.imagesize / settings_.blocksize + 1;
  layout_.indexsize = layout_.guessed_blocks * 4 + 4;
  if (HEADER_SIZE + layout_.indexsize > MAX_IMAGE_OFFSET) {
    events_.failed("Image too large: offsets past 4 GiB cannot be stored.");
    return false;
  }
  if (!index_.allocate(layout_.guessed_blocks + 1)) {
    events_.failed("Sorry, could not allocate pointerblock");
    return false;
  }
  return true;
}

bool image_builder::reserve_header_and_index() {
  // The header and index are written last, over this hole.
  off_t reserved = static_cast<off_t>(HEADER_SIZE + layout_.indexsize);
  // An output that cannot seek, such as a pipe, fails here before any block is compressed;
  // finish_image has to seek back later.
  if (lseek(output_fd_, reserved, SEEK_CUR) < 0) {
    events_.failed("Cannot reposition to start of blocks - aborting.");
    return false;
  }
  position_ = HEADER_SIZE + layout_.indexsize;
  return true;
}

void image_builder::plan_threads() {
  uint64_t slot_bytes = settings_.blocksize + compressed_room(settings_.blocksize);
  pipeline_plan plan = plan_pipeline(settings_.threads, slot_bytes, SLOT_MEMORY_BUDGET);
  workers_ = plan.workers;
  slot_count_ = plan.slots;
}

bool image_builder::allocate_slots() {
  // A compressor changes its own arena and scratch memory as it works, so two workers must not
  // share one.
  for (unsigned i = 0; i < workers_; ++i) {
    compressors_.push_back(std::make_unique<block_compressor>());
  }
  slots_.resize(slot_count_);
  for (block_slot& slot : slots_) {
    slot.input.reset(static_cast<uint8_t*>(std::malloc(settings_.blocksize)));
    slot.output.reset(static_cast<uint8_t*>(std::malloc(compressed_room(settings_.blocksize))));
    if (!slot.input || !slot.output) {
      events_.failed(text_of("*** Can't malloc(%ld).", static_cast<long>(settings_.blocksize)));
      return false;
    }
  }
  return true;
}

bool image_builder::read_unit(unsigned slot_number, uint64_t seq) {
  block_slot& block = slots_[slot_number];
  read_result got = read_fully(input_fd_, block.input.get(), settings_.blocksize, cancel_fd_);
  block.bytes_read = static_cast<uint32_t>(got.bytes);
  block.read_error = got.error;
  // Writing the block numbered guessed_blocks already ends the run, so nothing past it
  // is read.
  block.last = got.error != 0 || got.bytes < settings_.blocksize || seq >= layout_.guessed_blocks;
  if (got.error == 0 && got.bytes < settings_.blocksize) {
    // The slot may still hold an earlier block's bytes, and both all_zero and the compressor look
    // at the full blocksize, so the tail must be cleared. A read of 34464 bytes into a 65536-byte
    // block clears 31072.
    std::memset(block.input.get() + got.bytes, 0, settings_.blocksize - got.bytes);
  }
  return !block.last;
}

void image_builder::compress_block(block_slot& block, block_compressor& compressor) {
  // The field carries the room in and the length out, so it must be set afresh for each block in a
  // reused slot.
  block.compressed_length = compressed_room(settings_.blocksize);
  block.zlib_result =
      compressor.compress(block.output.get(), &block.compressed_length, block.input.get(),
                          settings_.blocksize, settings_.compressor, settings_.compression);
}

void image_builder::compress_zero_block(block_compressor& compressor) {
  zero_block_.input.reset(static_cast<uint8_t*>(std::calloc(settings_.blocksize, 1)));
  zero_block_.output.reset(
      static_cast<uint8_t*>(std::malloc(compressed_room(settings_.blocksize))));
  if (!zero_block_.input || !zero_block_.output) {
    zero_block_.zlib_result = Z_MEM_ERROR;
    return;
  }
  compress_block(zero_block_, compressor);
}

void image_builder::process_unit(unsigned slot_number, unsigned worker) {
  block_slot& block = slots_[slot_number];
  block_compressor& compressor = *compressors_[worker];
  // write_unit returns on these same two conditions before it looks at zlib_result, so a result
  // left in the slot by an earlier block is not mistaken for this one's.
  if (block.read_error != 0 || block.bytes_read == 0) {
    return;
  }
  if (!all_zero(block.input.get(), settings_.blocksize)) {
    compress_block(block, compressor);
    return;
  }
  // The first worker to meet a zero block compresses it with its own compressor, while others that
  // arrive meanwhile wait here. A failure is remembered and not tried again: each zero block then
  // takes the path below.
  std::call_once(zero_block_once_, [&] { compress_zero_block(compressor); });
  if (zero_block_.zlib_result != Z_OK) {
    // Let this block fail on its own, with its own buffers in the message.
    compress_block(block, compressor);
    return;
  }
  block.zlib_result = Z_OK;
  block.compressed_length = zero_block_.compressed_length;
  std::memcpy(block.output.get(), zero_block_.output.get(), block.compressed_length);
}

bool image_builder::write_block(block_slot& block) {
  if (block.zlib_result != Z_OK) {
    events_.failed(text_of(
        "*** Error %d compressing block %lu! (compressed=%p, len=%lu, "
        "uncompressed=%p, blocksize=%lu)",
        block.zlib_result, static_cast<unsigned long>(blocks_written_),
        static_cast<void*>(block.output.get()), static_cast<unsigned long>(block.compressed_length),
        static_cast<void*>(block.input.get()), static_cast<unsigned long>(settings_.blocksize)));
    return false;
  }
  // Checked before the position is narrowed to 32 bits for the index. The test is on the block's
  // end, since that offset becomes the next block's entry or the closing one.
  if (position_ + block.compressed_length > MAX_IMAGE_OFFSET) {
    events_.failed("Image too large: offsets past 4 GiB cannot be stored.");
    return false;
  }
  index_.set_entry(blocks_written_, static_cast<uint32_t>(position_));
  position_ += block.compressed_length;
  if (write_fully(output_fd_, block.output.get(), block.compressed_length) != 0) {
    events_.failed("Could not write to output file");
    return false;
  }
  ++blocks_written_;
  events_.block_written(layout_, {blocks_written_, block.bytes_read,
                                  static_cast<uint32_t>(block.compressed_length), position_});
  // The extra block is already in the file, but its start took the index's last entry. With
  // guessed_blocks at 2, the third block uses entry 2 and makes the count 3, leaving no entry for
  // the end offset.
  if (blocks_written_ > layout_.guessed_blocks) {
    events_.failed("You guessed the number of blocks wrong. I will not continue...");
    return false;
  }
  return true;
}

bool image_builder::write_unit(unsigned slot_number) {
  block_slot& block = slots_[slot_number];
  if (block.read_error != 0) {
    events_.failed(std::string("Could not read from input file: ") +
                   std::strerror(block.read_error));
    failed_ = true;
    return false;
  }
  // Reported for an empty read too: an input that ends on a block boundary gives a partial_read of
  // 0 bytes and no further block.
  if (block.bytes_read != settings_.blocksize) {
    events_.partial_read(block.bytes_read, settings_.blocksize);
  }
  if (block.bytes_read == 0) {
    return true;
  }
  if (!write_block(block)) {
    failed_ = true;
    return false;
  }
  return true;
}

void image_builder::cancel_reading() {
  cancel_reads(cancel_fd_);
}

bool image_builder::finish_image() {
  // The entry after the last block holds where that block ends, so a block's compressed length is
  // the difference between its entry and the next. The count given to the header is of blocks
  // really written, which may be fewer than guessed_blocks.
  index_.set_entry(blocks_written_, static_cast<uint32_t>(position_));
  events_.blocks_counted(layout_, blocks_written_);
  if (lseek(output_fd_, 0, SEEK_SET) != 0) {
    events_.failed("Cannot lseek to start of file - image will not work.");
    return false;
  }
  header_bytes header = encode_header(settings_.blocksize, static_cast<uint32_t>(blocks_written_));
  int error = write_fully(output_fd_, header.data(), header.size());
  if (error != 0) {
    events_.failed(std::string("Cannot write header, image will not work: reason ") +
                   std::strerror(error));
    return false;
  }
  // The header's write leaves the file offset just past it, where the index belongs, so these two
  // writes must keep this order.
  error = write_fully(output_fd_, index_.data(), index_.size_in_bytes());
  if (error != 0) {
    events_.failed(
        text_of("Cannot write index block, image will not work: indexsize %lld, reason %s",
                static_cast<long long>(layout_.indexsize), std::strerror(error)));
    return false;
  }
  return true;
}

int image_builder::run() {
  if (!open_files()) {
    return 1;
  }
  settle_image_size();
  if (!size_index() || !reserve_header_and_index()) {
    return 1;
  }
  events_.settings_settled(layout_);
  plan_threads();
  if (!allocate_slots()) {
    return 1;
  }
  struct stat status;
  // A read from a pipe or terminal can wait without end, so the reader is given a descriptor
  // through which cancel_reading can reach it. If fstat fails, the input is taken as one that may
  // block.
  bool input_may_block = fstat(input_fd_, &status) != 0 || !S_ISREG(status.st_mode);
  if (workers_ > 1 && input_may_block) {
    cancel_fd_ = eventfd(0, EFD_CLOEXEC);
  }
  events_.blocks_starting(layout_);
  run_ordered_pipeline(*this, workers_, static_cast<unsigned>(slots_.size()));
  if (failed_) {
    return 1;
  }
  return finish_image() ? 0 : 1;
}

}  // namespace

int build_image(const build_settings& settings, build_events& events) {
  image_builder builder(settings, events);
  return builder.run();
}

}  // namespace mivex
