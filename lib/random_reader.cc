#include "lib/random_reader.h"

#include <libdeflate.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "lib/block_cache.h"
#include "lib/block_inflater.h"
#include "lib/format.h"
#include "lib/helpers.h"
#include "lib/reader.h"

// How reads are served. A read walks the blocks its range touches; each is found in the
// cache (block_cache.h) and copied straight from it, or inflated into a slot of the
// cache by the thread that missed it, while others that want it wait for that one.
// Inflating is libdeflate's, into the slot directly; a block libdeflate refuses goes
// to zlib (block_inflater), whose verdict stands and whose words name the damage.
// Blocks too large to cache, or a cache too small for one block, are inflated by zlib
// in pieces for every read, so memory stays small whatever the header says.
//
// An all-zero block takes no inflating and no room in the cache once one like it has
// been seen: the stream of an inflated block found all zeros is kept (a few such
// streams, each short), and a block whose compressed bytes equal one of them is
// answered with zeros. open looks for these streams among the most common short
// lengths, so that is_zero_block knows them before any read.
//
// Reads that follow one another are noticed (a few streams at once, so that several
// sequential readers each get theirs), and a few worker threads inflate the blocks
// ahead of them, as well as the rest of the blocks of any read longer than a block.
namespace mivex {

namespace {

// Blocks that are inflated in pieces (uncached ones, and ranges longer than any
// sound stream needs) go through this much room at a time, in and out.
constexpr size_t PIECE = 65536;

// An all-zero block compresses to a few dozen bytes; streams up to this long are
// remembered once found to inflate to zeros, a few of them.
constexpr size_t MAX_ZERO_STREAM = 4096;
constexpr unsigned ZERO_STREAMS = 4;

// What a block's compressed bytes were found to be, kept so that a block is compared
// with the zero streams once, not at every read and every extents query. A block that
// matched none of the first n streams is marked NOT_ZERO_BEFORE + n, since a stream
// learnt later may still be its.
constexpr uint8_t VERDICT_UNKNOWN = 0;
constexpr uint8_t VERDICT_ZERO = 1;
constexpr uint8_t VERDICT_NOT_ZERO_BEFORE = 2;

// Inflating contexts that wait for a thread to take them again.
constexpr size_t CONTEXT_SLOTS = 64;

// Sequential streams of reads followed at once, and how far ahead of one the blocks
// are inflated in the background.
constexpr size_t ACCESS_STREAMS = 8;
constexpr uint64_t READAHEAD_BYTES = 4 << 20;
constexpr size_t PREFETCH_QUEUE = 1024;

// The header and the index, checked as unmivex -l checks them.
struct checked_index {
  image_layout_info layout;
  std::vector<uint32_t> entries;  // 0 to block_count: each block's start, then the end
};

std::string check_index_entries(const read_at_function& read_at, uint64_t file_size,
                                checked_index* index) {
  const image_layout_info& layout = index->layout;
  // The file must hold every entry, so it bounds the memory the index may take.
  uint64_t fits = file_size > HEADER_SIZE ? (file_size - HEADER_SIZE) / 4 : 1;
  index->entries.reserve(
      static_cast<size_t>(std::min<uint64_t>(uint64_t{layout.block_count} + 1, fits)));
  index->entries.push_back(layout.first_block);
  auto read = [&read_at](uint8_t* buffer, size_t length, uint64_t offset) {
    int64_t got = read_at(buffer, length, offset);
    read_result result;
    if (got < 0) {
      result.error = static_cast<int>(-got);
    } else {
      result.bytes = std::min(static_cast<size_t>(got), length);
    }
    return result;
  };
  auto keep = [index](const uint8_t* entries, size_t length) {
    for (size_t at = 0; at + 4 <= length; at += 4) {
      index->entries.push_back(load_be32(entries + at));
    }
    return std::string();
  };
  return check_index(layout, read, keep).problem;
}

// Looks further into a file whose header failed, for what else it may be, so that a
// file handed over by mistake is named as unmivex names it. A read that fails here
// leaves the header's problem, which stands whatever the rest holds.
std::string header_failure(const read_at_function& read_at, const std::string& problem) {
  std::vector<uint8_t> probe(FOREIGN_PROBE_SIZE);
  int64_t got = read_at(probe.data(), probe.size(), 0);
  if (got < 0) {
    return problem;
  }
  return header_problem(problem, probe.data(), std::min(static_cast<size_t>(got), probe.size()));
}

std::string check_image(const read_at_function& read_at, uint64_t file_size, checked_index* index) {
  uint8_t head[MIN_IMAGE_SIZE];
  int64_t got = read_at(head, sizeof head, 0);
  if (got < 0) {
    return cannot_read(0, static_cast<int>(-got));
  }
  std::string problem =
      check_header(head, std::min(static_cast<size_t>(got), sizeof head), &index->layout);
  if (!problem.empty()) {
    return header_failure(read_at, problem);
  }
  problem = check_index_entries(read_at, file_size, index);
  if (!problem.empty()) {
    return problem;
  }
  uint32_t first_block = index->layout.first_block;
  if (file_size < first_block) {
    return truncation(file_size, inside_index(first_block));
  }
  const std::vector<uint32_t>& entries = index->entries;
  if (entries.back() > file_size) {
    size_t k = static_cast<size_t>(std::upper_bound(entries.begin(), entries.end(), file_size) -
                                   entries.begin() - 1);
    return truncation(file_size, inside_block(k, entries[k], entries[k + 1]));
  }
  return "";
}

// What one thread needs to inflate blocks; kept between reads so that a read
// allocates nothing.
struct inflate_context {
  inflate_context() = default;
  inflate_context(const inflate_context&) = delete;
  inflate_context& operator=(const inflate_context&) = delete;
  ~inflate_context() {
    if (decompressor != nullptr) {
      libdeflate_free_decompressor(decompressor);
    }
  }

  // With no room (no cache) every block goes to zlib in pieces, and neither libdeflate
  // nor a whole block's input is ever wanted.
  bool prepare(size_t room) {
    if (room == 0) {
      return true;
    }
    decompressor = libdeflate_alloc_decompressor();
    input.reset(new (std::nothrow) uint8_t[room]);
    input_room = room;
    return decompressor != nullptr && input != nullptr;
  }

  // zlib, the strict judge, for blocks libdeflate refuses and for blocks in pieces.
  block_inflater* zlib() {
    if (!zlib_inflater) {
      zlib_inflater.reset(new (std::nothrow) block_inflater);
    }
    return zlib_inflater.get();
  }

  bool prepare_pieces() {
    // Each room is asked for again while it is missing, so that one refused allocation
    // does not leave the context without pieces for good.
    if (!piece_in) {
      piece_in.reset(new (std::nothrow) uint8_t[PIECE]);
    }
    if (!piece_out) {
      piece_out.reset(new (std::nothrow) uint8_t[PIECE]);
    }
    return piece_in != nullptr && piece_out != nullptr && zlib() != nullptr;
  }

  libdeflate_decompressor* decompressor = nullptr;
  std::unique_ptr<uint8_t[]> input;  // one block's compressed bytes
  size_t input_room = 0;
  std::unique_ptr<block_inflater> zlib_inflater;
  std::unique_ptr<uint8_t[]> piece_in;
  std::unique_ptr<uint8_t[]> piece_out;
};

// A run of reads that follow one another through the image.
struct access_stream {
  std::atomic<uint64_t> next{UINT64_MAX};  // the block after the last one read
  std::atomic<uint64_t> ahead{0};          // blocks before this one have been asked for
  std::atomic<uint32_t> runs{0};           // reads that continued the stream
};

class image_reader;

// The inflating context of one read, taken from the reader's pool on first need and
// given back when the read ends.
class context_lease {
 public:
  explicit context_lease(image_reader& reader) : reader_(&reader) {}
  explicit context_lease(inflate_context* own) : context_(own) {}
  ~context_lease();
  context_lease(const context_lease&) = delete;
  context_lease& operator=(const context_lease&) = delete;

  inflate_context* get();

 private:
  image_reader* reader_ = nullptr;
  inflate_context* context_ = nullptr;
};

class image_reader final : public random_reader {
 public:
  image_reader(read_at_function read_at, const random_reader_options& options, checked_index index);
  ~image_reader() override;

  uint32_t blocksize() const override { return blocksize_; }
  uint32_t block_count() const override { return block_count_; }
  uint64_t size() const override { return uint64_t{blocksize_} * block_count_; }
  int64_t read(uint8_t* buffer, size_t length, uint64_t offset) override;
  int is_zero_block(uint64_t block) override;
  random_reader_stats stats() const override;

  inflate_context* take_context();
  void give_context(inflate_context* context);
  void look_for_zero_blocks();

 private:
  uint32_t start_of(uint64_t block) const { return entries_[block]; }
  size_t length_of(uint64_t block) const { return entries_[block + 1] - entries_[block]; }

  int copy_block(uint64_t block, uint8_t* out, size_t from, size_t length, context_lease& lease);
  int fill_slot(uint64_t block, cache_slot* slot, context_lease& lease);
  int inflate_block(uint64_t block, uint8_t* out, inflate_context& context);
  int inflate_in_pieces(uint64_t block, inflate_context& context, uint8_t* whole, uint8_t* out,
                        size_t from, size_t length);
  void report_damage(uint64_t block, const std::string& why);

  bool has_zero_stream_of(size_t length) const;
  int matches_zero_stream(uint64_t block);
  // Fills `out` with zeros when the block's stream is a known zero block's: 1 then, 0 when
  // it is not, or -EIO when its bytes cannot be read.
  int answer_if_zero(uint64_t block, uint8_t* out, size_t length);
  void learn_zero_stream(const uint8_t* stream, size_t length, const uint8_t* inflated);

  bool note_access(uint64_t first, uint64_t last);
  void ask_for(uint64_t from, uint64_t to);
  void start_workers();
  void prefetch(uint64_t block, context_lease& lease);
  void run_worker();

  read_at_function read_at_;
  random_reader_options options_;
  uint32_t blocksize_;
  uint32_t block_count_;
  std::vector<uint32_t> entries_;
  std::unique_ptr<block_cache> cache_;  // null when blocks are not cached
  uint64_t cache_owner_ = 0;

  std::atomic<inflate_context*> contexts_[CONTEXT_SLOTS] = {};

  // Streams that inflate to an all-zero block. Entries below the count never change.
  std::vector<uint8_t> zero_streams_[ZERO_STREAMS];
  std::atomic<unsigned> zero_stream_count_{0};
  std::mutex zero_learning_;
  // One verdict a block, or null when the memory could not be had: blocks are then
  // compared each time.
  std::unique_ptr<std::atomic<uint8_t>[]> verdicts_;

  std::mutex damage_lock_;
  std::unordered_set<uint64_t> damaged_;

  std::atomic<uint64_t> inflations_{0};
  std::atomic<uint64_t> zero_answers_{0};
  std::atomic<uint64_t> damaged_count_{0};

  // Read-ahead: the streams followed, and the blocks asked of the workers.
  uint64_t window_ = 0;
  access_stream streams_[ACCESS_STREAMS];
  std::mutex queue_lock_;
  std::condition_variable queue_changed_;
  std::vector<uint64_t> queue_;  // a ring of PREFETCH_QUEUE blocks
  size_t queue_head_ = 0;
  size_t queue_size_ = 0;
  bool stopping_ = false;
  // Started by the first read that asks for blocks, not at open, so that a program may
  // open the image and then fork into the background, where threads would not follow.
  std::once_flag workers_started_;
  std::vector<std::thread> workers_;
};

context_lease::~context_lease() {
  if (reader_ != nullptr && context_ != nullptr) {
    reader_->give_context(context_);
  }
}

inflate_context* context_lease::get() {
  if (context_ == nullptr && reader_ != nullptr) {
    context_ = reader_->take_context();
  }
  return context_;
}

image_reader::image_reader(read_at_function read_at, const random_reader_options& options,
                           checked_index index)
    : read_at_(std::move(read_at)),
      options_(options),
      blocksize_(index.layout.blocksize),
      block_count_(index.layout.block_count),
      entries_(std::move(index.entries)) {
  uint64_t slots = options.cache_bytes / blocksize_;
  if (blocksize_ > MAX_CACHED_BLOCKSIZE || slots == 0 || block_count_ == 0) {
    return;
  }
  slots = std::min<uint64_t>(slots, block_count_);
  cache_ = std::make_unique<block_cache>(slots * blocksize_);
  cache_owner_ = cache_->new_owner();
  verdicts_.reset(new (std::nothrow) std::atomic<uint8_t>[block_count_]());
  // Read-ahead takes at most a quarter of the cache, so that it never pushes out the
  // blocks it was read for.
  window_ = std::min<uint64_t>(std::max<uint64_t>(READAHEAD_BYTES / blocksize_, 2), slots / 4);
  if (window_ == 0 || options.readahead_threads == 0) {
    window_ = 0;
    return;
  }
  queue_.resize(PREFETCH_QUEUE);
}

image_reader::~image_reader() {
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    stopping_ = true;
  }
  queue_changed_.notify_all();
  for (std::thread& worker : workers_) {
    worker.join();
  }
  for (std::atomic<inflate_context*>& slot : contexts_) {
    delete slot.load();
  }
}

inflate_context* image_reader::take_context() {
  // A thread starts where its own context was likely left, to find it warm.
  size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id()) % CONTEXT_SLOTS;
  for (size_t i = 0; i < CONTEXT_SLOTS; ++i) {
    std::atomic<inflate_context*>& slot = contexts_[(start + i) % CONTEXT_SLOTS];
    if (slot.load(std::memory_order_relaxed) != nullptr) {
      inflate_context* context = slot.exchange(nullptr, std::memory_order_acquire);
      if (context != nullptr) {
        return context;
      }
    }
  }
  inflate_context* context = new (std::nothrow) inflate_context;
  size_t room = cache_ ? compressed_room(blocksize_) : 0;
  if (context != nullptr && !context->prepare(room)) {
    delete context;
    context = nullptr;
  }
  return context;
}

void image_reader::give_context(inflate_context* context) {
  size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id()) % CONTEXT_SLOTS;
  for (size_t i = 0; i < CONTEXT_SLOTS; ++i) {
    inflate_context* empty = nullptr;
    if (contexts_[(start + i) % CONTEXT_SLOTS].compare_exchange_strong(
            empty, context, std::memory_order_release, std::memory_order_relaxed)) {
      return;
    }
  }
  delete context;
}

int64_t image_reader::read(uint8_t* buffer, size_t length, uint64_t offset) {
  uint64_t total = size();
  if (offset >= total || length == 0) {
    return 0;
  }
  uint64_t wanted = std::min<uint64_t>({length, total - offset, INT64_MAX});
  uint64_t first = offset / blocksize_;
  uint64_t last = (offset + wanted - 1) / blocksize_;
  if (!note_access(first, last) && last > first) {
    // The rest of a long read's blocks inflate in the background while this thread
    // inflates the first.
    ask_for(first + 1, last + 1);
  }
  context_lease lease(*this);
  uint64_t done = 0;
  for (uint64_t k = first; k <= last; ++k) {
    size_t from = static_cast<size_t>(offset + done - k * blocksize_);
    size_t piece = static_cast<size_t>(std::min<uint64_t>(blocksize_ - from, wanted - done));
    int result = copy_block(k, buffer + done, from, piece, lease);
    if (result < 0) {
      return result;
    }
    done += piece;
  }
  return static_cast<int64_t>(done);
}

int image_reader::copy_block(uint64_t block, uint8_t* out, size_t from, size_t length,
                             context_lease& lease) {
  if (!cache_) {
    // Zero streams are learnt only from blocks inflated into the cache, so without one
    // every block goes through zlib.
    inflate_context* context = lease.get();
    if (context == nullptr || !context->prepare_pieces()) {
      return -EIO;
    }
    return inflate_in_pieces(block, *context, nullptr, out, from, length);
  }
  bool maybe_zero = has_zero_stream_of(length_of(block));
  cache_slot* slot = nullptr;
  acquire_result found = cache_->acquire(
      cache_owner_, block, blocksize_, maybe_zero ? acquire_mode::look : acquire_mode::fill, &slot);
  if (found == acquire_result::absent) {
    // A zero block is answered from its stream, and takes no room in the cache.
    int zero = answer_if_zero(block, out, length);
    if (zero != 0) {
      return zero < 0 ? zero : 0;
    }
    found = cache_->acquire(cache_owner_, block, blocksize_, acquire_mode::fill, &slot);
  }
  if (found == acquire_result::failed) {
    return -EIO;
  }
  if (found == acquire_result::claimed) {
    int result = fill_slot(block, slot, lease);
    cache_->publish(slot, result == 0);
    if (result < 0) {
      return result;
    }
  }
  std::memcpy(out, slot->data.get() + from, length);
  cache_->release(slot);
  return 0;
}

int image_reader::fill_slot(uint64_t block, cache_slot* slot, context_lease& lease) {
  inflate_context* context = lease.get();
  if (context == nullptr || !cache_->ensure_memory(slot)) {
    return -EIO;
  }
  return inflate_block(block, slot->data.get(), *context);
}

// Inflates a whole block into `out`, which has room for the block size. Returns 0 when
// the block is sound, or -EIO.
int image_reader::inflate_block(uint64_t block, uint8_t* out, inflate_context& context) {
  size_t length = length_of(block);
  if (length > context.input_room) {
    // No stream that mkmivex writes is this long; zlib takes it in pieces.
    if (!context.prepare_pieces()) {
      return -EIO;
    }
    return inflate_in_pieces(block, context, out, nullptr, 0, 0);
  }
  inflations_.fetch_add(1, std::memory_order_relaxed);
  int64_t got = read_at_(context.input.get(), length, start_of(block));
  if (got != static_cast<int64_t>(length)) {
    return -EIO;
  }
  size_t used = 0;
  size_t made = 0;
  libdeflate_result result = libdeflate_zlib_decompress_ex(
      context.decompressor, context.input.get(), length, out, blocksize_, &used, &made);
  if (result == LIBDEFLATE_SUCCESS && used == length && made == blocksize_) {
    learn_zero_stream(context.input.get(), length, out);
    return 0;
  }
  // zlib says what is wrong, in the words unmivex uses; should it find the block sound
  // after all, its bytes are as good.
  block_inflater* zlib = context.zlib();
  if (zlib == nullptr) {
    return -EIO;
  }
  if (zlib->inflate_whole(context.input.get(), length, out, blocksize_, start_of(block)) ==
      inflate_step::done) {
    return 0;
  }
  report_damage(block, zlib->damage());
  return -EIO;
}

// Inflates a block with zlib, reading its range a piece at a time: into `whole`, which
// has room for the block size, or else through a piece of room, copying `length` bytes
// from `from` on into `out`. Returns 0 when the block is sound, or -EIO.
int image_reader::inflate_in_pieces(uint64_t block, inflate_context& context, uint8_t* whole,
                                    uint8_t* out, size_t from, size_t length) {
  inflations_.fetch_add(1, std::memory_order_relaxed);
  uint32_t start = start_of(block);
  uint64_t range = length_of(block);
  block_inflater& zlib = *context.zlib();
  zlib.start(blocksize_, range, start);
  uint64_t given = 0;
  uint64_t made = 0;
  for (;;) {
    uint8_t* room = whole != nullptr ? whole + made : context.piece_out.get();
    size_t room_size = whole != nullptr ? static_cast<size_t>(blocksize_ - made) : PIECE;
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
      return 0;
    }
    if (step == inflate_step::damaged) {
      report_damage(block, zlib.damage());
      return -EIO;
    }
    if (step == inflate_step::need_input) {
      size_t piece = static_cast<size_t>(std::min<uint64_t>(PIECE, range - given));
      int64_t got = read_at_(context.piece_in.get(), piece, start + given);
      if (got != static_cast<int64_t>(piece)) {
        return -EIO;
      }
      zlib.give_input(context.piece_in.get(), piece);
      given += piece;
    }
  }
}

void image_reader::report_damage(uint64_t block, const std::string& why) {
  {
    std::lock_guard<std::mutex> guard(damage_lock_);
    if (!damaged_.insert(block).second) {
      return;
    }
  }
  damaged_count_.fetch_add(1, std::memory_order_relaxed);
  if (options_.on_damage) {
    options_.on_damage("block " + number(block) + " at offset " + number(start_of(block)) + ": " +
                       why);
  }
}

bool image_reader::has_zero_stream_of(size_t length) const {
  unsigned count = zero_stream_count_.load(std::memory_order_acquire);
  for (unsigned i = 0; i < count; ++i) {
    if (zero_streams_[i].size() == length) {
      return true;
    }
  }
  return false;
}

int image_reader::answer_if_zero(uint64_t block, uint8_t* out, size_t length) {
  int zero = matches_zero_stream(block);
  if (zero > 0) {
    std::memset(out, 0, length);
    zero_answers_.fetch_add(1, std::memory_order_relaxed);
  }
  return zero;
}

// Whether the block's compressed bytes are those of a known all-zero block: 1 or 0, or
// -EIO when they cannot be read.
int image_reader::matches_zero_stream(uint64_t block) {
  size_t length = length_of(block);
  if (length > MAX_ZERO_STREAM || !has_zero_stream_of(length)) {
    return 0;
  }
  unsigned count = zero_stream_count_.load(std::memory_order_acquire);
  uint8_t verdict = verdicts_ ? verdicts_[block].load(std::memory_order_relaxed) : VERDICT_UNKNOWN;
  if (verdict == VERDICT_ZERO) {
    return 1;
  }
  if (verdict == VERDICT_NOT_ZERO_BEFORE + count) {
    return 0;
  }
  // Bytes that could not be read, or came short, get no verdict: they are read again.
  uint8_t stream[MAX_ZERO_STREAM];
  if (read_at_(stream, length, start_of(block)) != static_cast<int64_t>(length)) {
    return -EIO;
  }
  int zero = 0;
  for (unsigned i = 0; i < count && zero == 0; ++i) {
    const std::vector<uint8_t>& known = zero_streams_[i];
    if (known.size() == length && std::memcmp(known.data(), stream, length) == 0) {
      zero = 1;
    }
  }
  if (verdicts_) {
    verdict = zero == 1 ? VERDICT_ZERO : static_cast<uint8_t>(VERDICT_NOT_ZERO_BEFORE + count);
    verdicts_[block].store(verdict, std::memory_order_relaxed);
  }
  return zero;
}

void image_reader::learn_zero_stream(const uint8_t* stream, size_t length,
                                     const uint8_t* inflated) {
  if (length > MAX_ZERO_STREAM || !all_zero(inflated, blocksize_)) {
    return;
  }
  std::lock_guard<std::mutex> guard(zero_learning_);
  unsigned count = zero_stream_count_.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < count; ++i) {
    if (zero_streams_[i].size() == length &&
        std::memcmp(zero_streams_[i].data(), stream, length) == 0) {
      return;
    }
  }
  if (count < ZERO_STREAMS) {
    zero_streams_[count].assign(stream, stream + length);
    zero_stream_count_.store(count + 1, std::memory_order_release);
  }
}

// Finds the streams of zero blocks before any read, so that is_zero_block knows them:
// in a filesystem image the zero blocks are the most common short stream. A count of
// the most frequent lengths in one pass (the Misra-Gries summary) names the candidates;
// one block of each is inflated.
void image_reader::look_for_zero_blocks() {
  if (!cache_) {
    return;
  }
  struct candidate {
    size_t length = 0;
    uint64_t block = 0;
    uint64_t count = 0;
  };
  candidate candidates[ZERO_STREAMS];
  for (uint64_t k = 0; k < block_count_; ++k) {
    size_t length = length_of(k);
    if (length > MAX_ZERO_STREAM) {
      continue;
    }
    candidate* same = nullptr;
    candidate* unused = nullptr;
    for (candidate& c : candidates) {
      if (c.count > 0 && c.length == length) {
        same = &c;
      } else if (c.count == 0 && unused == nullptr) {
        unused = &c;
      }
    }
    if (same != nullptr) {
      ++same->count;
    } else if (unused != nullptr) {
      *unused = candidate{length, k, 1};
    } else {
      for (candidate& c : candidates) {
        --c.count;
      }
    }
  }
  context_lease lease(*this);
  for (const candidate& c : candidates) {
    uint8_t byte;
    if (c.count > 1) {
      copy_block(c.block, &byte, 0, 1, lease);
    }
  }
}

int image_reader::is_zero_block(uint64_t block) {
  if (block >= block_count_) {
    return 0;
  }
  return matches_zero_stream(block);
}

// Follows sequential reads and asks the workers for the blocks ahead of them. Returns
// whether this read continues a stream whose blocks were asked for.
bool image_reader::note_access(uint64_t first, uint64_t last) {
  if (window_ == 0) {
    return false;
  }
  uint64_t span = last - first + 1;
  for (access_stream& stream : streams_) {
    uint64_t next = stream.next.load(std::memory_order_relaxed);
    // Reads in flight together may arrive a little out of order.
    if (next == UINT64_MAX || first + span < next || first > next + span) {
      continue;
    }
    if (last + 1 > next) {
      stream.next.store(last + 1, std::memory_order_relaxed);
    }
    if (stream.runs.fetch_add(1, std::memory_order_relaxed) < 1) {
      return false;
    }
    uint64_t ahead = std::max(stream.ahead.load(std::memory_order_relaxed), last + 1);
    uint64_t until = std::min<uint64_t>(last + 1 + window_, block_count_);
    // Blocks are asked for half a window at a time.
    if (ahead < until && (until - ahead) * 2 >= window_) {
      stream.ahead.store(until, std::memory_order_relaxed);
      ask_for(ahead, until);
    }
    return true;
  }
  access_stream& fresh = streams_[first % ACCESS_STREAMS];
  fresh.next.store(last + 1, std::memory_order_relaxed);
  fresh.ahead.store(last + 1, std::memory_order_relaxed);
  fresh.runs.store(0, std::memory_order_relaxed);
  return false;
}

void image_reader::ask_for(uint64_t from, uint64_t to) {
  if (window_ == 0) {
    return;
  }
  std::call_once(workers_started_, [this] { start_workers(); });
  if (workers_.empty()) {
    return;
  }
  {
    std::lock_guard<std::mutex> guard(queue_lock_);
    for (uint64_t k = from; k < to && queue_size_ < PREFETCH_QUEUE; ++k) {
      queue_[(queue_head_ + queue_size_) % PREFETCH_QUEUE] = k;
      ++queue_size_;
    }
  }
  queue_changed_.notify_all();
}

void image_reader::start_workers() {
  // A thread (or the memory to note it) that the system refuses leaves the read-ahead to
  // the workers it gave, or to none: reads are served all the same.
  try {
    for (unsigned i = 0; i < options_.readahead_threads; ++i) {
      workers_.emplace_back([this] { run_worker(); });
    }
  } catch (const std::exception&) {
  }
}

void image_reader::prefetch(uint64_t block, context_lease& lease) {
  if (block >= block_count_ || has_zero_stream_of(length_of(block))) {
    return;
  }
  cache_slot* slot = nullptr;
  if (cache_->acquire(cache_owner_, block, blocksize_, acquire_mode::prefetch, &slot) !=
      acquire_result::claimed) {
    return;
  }
  int result = fill_slot(block, slot, lease);
  cache_->publish(slot, result == 0);
  if (result == 0) {
    cache_->release(slot);
  }
}

void image_reader::run_worker() {
  inflate_context* own = take_context();
  context_lease lease(own);
  for (;;) {
    uint64_t block;
    {
      std::unique_lock<std::mutex> guard(queue_lock_);
      queue_changed_.wait(guard, [this] { return stopping_ || queue_size_ > 0; });
      if (stopping_) {
        break;
      }
      block = queue_[queue_head_];
      queue_head_ = (queue_head_ + 1) % PREFETCH_QUEUE;
      --queue_size_;
    }
    if (own != nullptr) {
      prefetch(block, lease);
    }
  }
  if (own != nullptr) {
    give_context(own);
  }
}

random_reader_stats image_reader::stats() const {
  random_reader_stats stats;
  stats.inflations = inflations_.load(std::memory_order_relaxed);
  stats.zero_answers = zero_answers_.load(std::memory_order_relaxed);
  stats.damaged_blocks = damaged_count_.load(std::memory_order_relaxed);
  if (cache_) {
    cache_counts counts = cache_->counts();
    stats.cache_hits = counts.hits;
    stats.cache_misses = counts.misses;
    stats.cache_bytes_held = counts.bytes_held;
  }
  return stats;
}

}  // namespace

std::unique_ptr<random_reader> random_reader::open(read_at_function read_at, uint64_t file_size,
                                                   const random_reader_options& options,
                                                   std::string* problem) {
  checked_index index;
  *problem = check_image(read_at, file_size, &index);
  if (!problem->empty()) {
    return nullptr;
  }
  auto reader = std::make_unique<image_reader>(std::move(read_at), options, std::move(index));
  reader->look_for_zero_blocks();
  return reader;
}

}  // namespace mivex
