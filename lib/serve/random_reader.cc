#include "lib/serve/random_reader.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>

#include <zlib.h>

#include "lib/format/helpers.h"
#include "lib/serve/access_streams.h"
#include "lib/serve/block_cache.h"
#include "lib/serve/block_source.h"
#include "lib/serve/block_verdicts.h"
#include "lib/serve/damage_reports.h"
#include "lib/serve/image_index.h"
#include "lib/serve/readahead_pool.h"
#include "lib/serve/readahead_window.h"

// How reads are served. A read walks the blocks its range touches; each is found in the
// cache (block_cache.h) and copied straight from it, or inflated into a slot of the cache
// by the thread that missed it (block_source.h), while others that want it wait for that
// one. Without a cache every block is inflated by zlib in pieces for every read, so memory
// stays small whatever the header says. Known zero blocks are answered from their stream
// alone, and damaged blocks are failed without inflating them again (block_verdicts.h).
//
// Reads that follow one another are noticed (access_streams.h), and the threads of the
// read-ahead pool (readahead_pool.h) inflate the blocks ahead of them, as well as the rest
// of the blocks of any read longer than a block, in jobs of adjacent blocks whose
// compressed bytes are read at once: one block each over a fast source, more over a slow
// one, and read further ahead, as the timing of the jobs shows (readahead_window.h).
//
// A block found damaged is fetched once more, alone, before it is taken for damaged: a
// source's passing fault (a wrong body, a byte flipped on the way) passes, and only a
// block whose stream is damaged as the source holds it is remembered. Damaged blocks are
// told one by one only the first few of a burst (damage_reports.h).
namespace mivex {

namespace {

// How far ahead of a sequential stream of reads blocks are inflated in the background
// over a fast source; a slow one is read further ahead, up to a quarter of the cache.
constexpr uint64_t READAHEAD_BYTES = 4 << 20;

// A job reads the compressed bytes of its blocks at once when they take no more than this.
constexpr uint64_t JOB_INPUT = 4u << 20;

const char NO_MEMORY[] = "not enough memory to open it";

// The bytes that end a sound block's zlib stream: the Adler-32 of its inflated bytes.
constexpr size_t STORED_CHECKSUM = 4;

uint32_t big_endian_32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

uint8_t* bytes_of(cache_slot* slot) {
  return slot->data.get();
}

uint64_t nanoseconds_since(std::chrono::steady_clock::time_point began) {
  auto spent = std::chrono::steady_clock::now() - began;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count());
}

class image_reader final : public random_reader {
 public:
  image_reader(read_at_function read_at, const random_reader_options& options)
      : read_at_(std::move(read_at)), options_(options), reports_(options.on_damage) {}
  ~image_reader() override;

  // Checks the image and sets up what serves it. Returns "" or why it cannot be served.
  std::string start(uint64_t file_size, open_refusal* refusal);

  uint32_t blocksize() const override { return index_.blocksize(); }
  uint32_t block_count() const override { return index_.block_count(); }
  uint64_t size() const override { return uint64_t{blocksize()} * block_count(); }
  int64_t read(uint8_t* buffer, size_t length, uint64_t offset, const read_at_function* source,
               block_checks* checks) override;
  int is_zero_block(uint64_t block, const read_at_function* source) override;
  random_reader_stats stats() const override;
  const image_identity& identity() const override { return index_.identity(); }
  std::string check_same(const read_at_function& source, uint64_t file_size) const override {
    return index_.check_same(source, file_size);
  }
  bool same_image(const random_reader& other) const override;
  bool changed() const override { return changed_.load(std::memory_order_relaxed); }

 private:
  std::string set_up_cache(open_refusal* refusal);
  void set_up_readahead();
  void look_for_zero_blocks();

  // What a read works with: its source, and the checks of the client whose source it is.
  struct read_origin {
    const read_at_function& source;
    block_checks* checks = nullptr;
  };

  int64_t read_range(uint8_t* buffer, size_t length, uint64_t offset, const read_origin& origin);
  int copy_block(uint64_t block, uint8_t* out, size_t from, size_t length, context_lease& lease,
                 const read_origin& origin);
  int copy_cached(uint64_t block, uint8_t* out, size_t from, size_t length, context_lease& lease,
                  const read_origin& origin);
  int fill_slot(uint64_t block, cache_slot* slot, inflate_context* context,
                const read_at_function& source, uint64_t client);
  void note_filled(uint64_t block, const uint8_t* stream, const uint8_t* out, uint64_t client);
  int check_cached(uint64_t block, const read_origin& origin);
  void note_change(uint64_t block);
  int answer_if_zero(uint64_t block, uint8_t* out, size_t length, const read_at_function& source);
  // What a block's inflating came to, for a read: 0 when sound, else -EIO, with damage
  // reported (once) and remembered.
  int settle(uint64_t block, block_outcome outcome, const std::string& damage);
  // A damaged outcome looked at again: the block's stream fetched anew through `source`
  // and inflated into `out`, which gives the outcome that stands.
  block_outcome look_again(uint64_t block, block_outcome outcome, uint8_t* out,
                           inflate_context& context, const read_at_function& source,
                           std::string* damage);

  // Adjacent blocks of a job whose compressed bytes are read at once; slots[i] is block
  // first + i's, claimed by the job, or null when that block needs nothing.
  struct job_run {
    uint64_t first = 0;
    uint64_t stop = 0;
    cache_slot* slots[readahead_window::MAX_JOB_BLOCKS] = {};
  };

  void ask_ahead(block_range range);
  void run_job(uint64_t first, uint64_t end);
  bool claim(uint64_t block, cache_slot** slot);
  bool claim_slot(uint64_t block, cache_slot** slot);
  bool wanted(uint64_t block, cache_slot** slot);
  uint64_t claim_run(uint64_t first, uint64_t end, job_run* run);
  void fill_run(const job_run& run, inflate_context& context);
  const uint8_t* read_run(uint64_t first, uint64_t stop, inflate_context& context,
                          uint64_t* client);
  // Publishes a slot this thread filled (result 0) or failed to, and drops its pin.
  void finish_slot(cache_slot* slot, int result);
  void fill_from_stream(uint64_t block, const uint8_t* stream, cache_slot* slot,
                        inflate_context& context, uint64_t client);

  read_at_function read_at_;
  random_reader_options options_;
  damage_reports reports_;
  image_index index_;
  block_source blocks_{index_};
  block_verdicts verdicts_;
  context_pool contexts_;

  std::shared_ptr<block_cache> cache_;  // null when blocks are not cached
  uint64_t owner_ = 0;                  // this reader's blocks in the cache
  // Of each cached block: the stored checksum of the stream its copy was inflated from, and
  // the client whose source read that stream (0: none in particular). Set while the block
  // is claimed, read while it is pinned, so that the cache's locks order them. Kept only
  // with client_checks.
  std::unique_ptr<std::atomic<uint32_t>[]> cached_checksums_;
  std::unique_ptr<std::atomic<uint64_t>[]> cached_clients_;
  std::atomic<bool> changed_{false};

  access_streams streams_;
  readahead_window window_;
  std::shared_ptr<readahead_pool> pool_;  // null when nothing is read ahead
  uint64_t client_ = 0;

  std::atomic<uint64_t> zero_answers_{0};
  std::atomic<uint64_t> damaged_count_{0};
};

image_reader::~image_reader() {
  // The pool's threads call into this reader until it has left, and its blocks must be
  // out of a shared cache before their owner's name could ever be mistaken for another's.
  if (pool_) {
    pool_->leave(client_);
  }
  if (cache_) {
    cache_->forget_owner(owner_);
  }
  reports_.tell_count();
}

std::string image_reader::start(uint64_t file_size, open_refusal* refusal) {
  std::string problem = index_.open(read_at_, file_size, refusal);
  if (!problem.empty()) {
    return problem;
  }
  if (!verdicts_.allocate(block_count())) {
    *refusal = open_refusal::no_memory;
    return NO_MEMORY;
  }
  problem = set_up_cache(refusal);
  if (!problem.empty()) {
    return problem;
  }
  if (cache_) {
    blocks_.keep_records(block_count());
  }
  set_up_readahead();
  look_for_zero_blocks();
  *refusal = open_refusal::none;
  return "";
}

std::string image_reader::set_up_cache(open_refusal* refusal) {
  cache_ = options_.cache;
  if (!cache_ && options_.cache_bytes > 0) {
    cache_ = std::make_shared<block_cache>(options_.cache_bytes);
  }
  if (!cache_) {
    return "";
  }
  if (blocksize() > cache_->budget()) {
    uint64_t budget = cache_->budget();
    cache_.reset();
    *refusal = open_refusal::cache_too_small;
    return "blocks of " + number(blocksize()) + " bytes do not fit in the cache of " +
           number(budget) + " bytes";
  }
  if (options_.client_checks) {
    cached_checksums_.reset(new (std::nothrow) std::atomic<uint32_t>[block_count()]);
    cached_clients_.reset(new (std::nothrow) std::atomic<uint64_t>[block_count()]);
  }
  if (options_.client_checks && (!cached_checksums_ || !cached_clients_)) {
    cache_.reset();
    *refusal = open_refusal::no_memory;
    return NO_MEMORY;
  }
  owner_ = cache_->new_owner();
  return "";
}

void image_reader::set_up_readahead() {
  if (!cache_ || block_count() == 0) {
    return;
  }
  uint64_t slots = std::min<uint64_t>(cache_->budget() / blocksize(), block_count());
  // Read-ahead takes at most a quarter of the cache, so that it never pushes out the
  // blocks it was read for.
  uint64_t deepest = slots / 4;
  if (deepest == 0) {
    return;
  }
  pool_ = options_.pool;
  if (!pool_ && options_.readahead_threads > 0) {
    pool_ = std::make_shared<readahead_pool>(options_.readahead_threads);
  }
  if (!pool_) {
    return;
  }
  streams_.configure(block_count());
  uint64_t stream_bytes = (index_.end_of(block_count() - 1) - index_.start_of(0)) / block_count();
  window_.configure(std::max<uint64_t>(READAHEAD_BYTES / blocksize(), 2), deepest,
                    pool_->max_threads(), stream_bytes);
  client_ = pool_->join([this](uint64_t first, uint64_t end) { run_job(first, end); });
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
  constexpr size_t CANDIDATES = 4;
  constexpr size_t SHORT_STREAM = 4096;
  candidate candidates[CANDIDATES];
  for (uint64_t k = 0; k < block_count(); ++k) {
    size_t length = index_.length_of(k);
    if (length > SHORT_STREAM) {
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
  context_lease lease(contexts_);
  for (const candidate& c : candidates) {
    uint8_t byte;
    if (c.count > 1) {
      copy_block(c.block, &byte, 0, 1, lease, read_origin{read_at_});
    }
  }
}

int64_t image_reader::read(uint8_t* buffer, size_t length, uint64_t offset,
                           const read_at_function* source, block_checks* checks) {
  reports_.tell_count_if_quiet();
  // Memory that cannot be had fails the read, and nothing is thrown into the caller,
  // which may be a C library's callback.
  try {
    return read_range(buffer, length, offset,
                      read_origin{source != nullptr ? *source : read_at_, checks});
  } catch (const std::bad_alloc&) {
    return -EIO;
  }
}

int64_t image_reader::read_range(uint8_t* buffer, size_t length, uint64_t offset,
                                 const read_origin& origin) {
  uint64_t total = size();
  if (offset >= total || length == 0) {
    return 0;
  }
  uint64_t wanted = std::min<uint64_t>({length, total - offset, INT64_MAX});
  uint64_t first = offset / blocksize();
  uint64_t last = (offset + wanted - 1) / blocksize();
  block_range ahead;
  uint64_t window = pool_ ? window_.window_blocks() : 0;
  if (!streams_.note(first, last, window, window_.job_blocks(), &ahead) && last > first) {
    // The rest of a long read's blocks come in the background while this thread gets the
    // first. Within a stream they are part of what is read ahead.
    ahead = block_range{first + 1, last + 1};
  }
  ask_ahead(ahead);
  context_lease lease(contexts_);
  uint64_t done = 0;
  for (uint64_t k = first; k <= last; ++k) {
    size_t from = static_cast<size_t>(offset + done - k * blocksize());
    size_t piece = static_cast<size_t>(std::min<uint64_t>(blocksize() - from, wanted - done));
    int result = copy_block(k, buffer + done, from, piece, lease, origin);
    if (result < 0) {
      return result;
    }
    done += piece;
  }
  return static_cast<int64_t>(done);
}

int image_reader::copy_block(uint64_t block, uint8_t* out, size_t from, size_t length,
                             context_lease& lease, const read_origin& origin) {
  if (verdicts_.damaged(block) || changed()) {
    return -EIO;
  }
  if (cache_) {
    return copy_cached(block, out, from, length, lease, origin);
  }
  const read_at_function& source = origin.source;
  // Zero streams are learnt only from blocks inflated into the cache, so without one
  // every block goes through zlib.
  inflate_context* context = lease.get();
  if (context == nullptr) {
    return -EIO;
  }
  std::string damage;
  block_outcome outcome = blocks_.inflate_part(block, out, from, length, *context, source, &damage);
  if (outcome == block_outcome::damaged) {
    // Looked at again, fetched anew, before it is taken for damaged.
    outcome = blocks_.inflate_part(block, out, from, length, *context, source, &damage);
  }
  return settle(block, outcome, damage);
}

int image_reader::copy_cached(uint64_t block, uint8_t* out, size_t from, size_t length,
                              context_lease& lease, const read_origin& origin) {
  const read_at_function& source = origin.source;
  bool maybe_zero = verdicts_.has_zero_stream_of(index_.length_of(block));
  cache_slot* slot = nullptr;
  acquire_result found = cache_->acquire(
      owner_, block, blocksize(), maybe_zero ? acquire_mode::look : acquire_mode::fill, &slot);
  if (found == acquire_result::absent) {
    // A zero block is answered from its stream, and takes no room in the cache.
    int zero = answer_if_zero(block, out, length, source);
    if (zero != 0) {
      return zero < 0 ? zero : 0;
    }
    found = cache_->acquire(owner_, block, blocksize(), acquire_mode::fill, &slot);
  }
  // The thread that filled it failed. When the block is not damaged its bytes could not
  // be read, through another source perhaps (read-ahead's): this read tries its own.
  for (int tries = 0; found == acquire_result::failed && tries < 2; ++tries) {
    if (verdicts_.damaged(block)) {
      return -EIO;
    }
    found = cache_->acquire(owner_, block, blocksize(), acquire_mode::fill, &slot);
  }
  if (found == acquire_result::failed) {
    return -EIO;
  }
  if (found == acquire_result::claimed) {
    uint64_t client = origin.checks != nullptr ? origin.checks->client() : 0;
    int result = fill_slot(block, slot, lease.get(), source, client);
    cache_->publish(slot, result == 0);
    if (result < 0) {
      return result;
    }
  } else {
    int result = check_cached(block, origin);
    if (result < 0) {
      cache_->release(slot);
      return result;
    }
  }
  std::memcpy(out, bytes_of(slot) + from, length);
  cache_->release(slot);
  return 0;
}

int image_reader::fill_slot(uint64_t block, cache_slot* slot, inflate_context* context,
                            const read_at_function& source, uint64_t client) {
  if (context == nullptr || !cache_->ensure_memory(slot)) {
    return -EIO;
  }
  const uint8_t* stream = nullptr;
  std::string damage;
  block_outcome outcome =
      blocks_.inflate_block(block, bytes_of(slot), *context, source, &stream, &damage);
  if (outcome == block_outcome::sound && stream != nullptr) {
    verdicts_.learn_zero_stream(stream, index_.length_of(block), bytes_of(slot), blocksize());
  }
  if (outcome == block_outcome::sound) {
    note_filled(block, stream, bytes_of(slot), client);
  } else {
    outcome = look_again(block, outcome, bytes_of(slot), *context, source, &damage);
    // Inflated in pieces the second time, so the bytes tell its checksum.
    if (outcome == block_outcome::sound) {
      note_filled(block, nullptr, bytes_of(slot), client);
    }
  }
  return settle(block, outcome, damage);
}

// A sound stream ends in the Adler-32 of the bytes it inflates to, which zlib has checked;
// when the stream was inflated in pieces and is no longer at hand, the bytes tell it.
void image_reader::note_filled(uint64_t block, const uint8_t* stream, const uint8_t* out,
                               uint64_t client) {
  if (!cached_checksums_) {
    return;
  }
  uint32_t checksum = 0;
  if (stream != nullptr) {
    checksum = big_endian_32(stream + index_.length_of(block) - STORED_CHECKSUM);
  } else {
    checksum = static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), out, blocksize()));
  }
  cached_checksums_[block].store(checksum, std::memory_order_relaxed);
  cached_clients_[block].store(client, std::memory_order_relaxed);
}

// Whether the pinned cached copy of the block may be served to the read's client: always
// without checks, else once the block's stored checksum, as the client's own source holds
// it, is the one the copy came from (a block filled through that source needs no look).
// The first look that differs retires the reader.
int image_reader::check_cached(uint64_t block, const read_origin& origin) {
  block_checks* checks = origin.checks;
  if (checks == nullptr || !cached_checksums_ || checks->confirmed(block)) {
    return 0;
  }
  uint32_t cached = cached_checksums_[block].load(std::memory_order_relaxed);
  if (cached_clients_[block].load(std::memory_order_relaxed) != checks->client()) {
    uint8_t stored[STORED_CHECKSUM];
    int64_t got = origin.source(stored, sizeof(stored), index_.end_of(block) - sizeof(stored));
    if (got != static_cast<int64_t>(sizeof(stored))) {
      return got < 0 ? static_cast<int>(got) : -EIO;
    }
    if (big_endian_32(stored) != cached) {
      note_change(block);
      return -EIO;
    }
  }
  checks->confirm(block);
  return 0;
}

void image_reader::note_change(uint64_t block) {
  if (changed_.exchange(true)) {
    return;
  }
  try {
    if (options_.on_change) {
      options_.on_change("the stored checksum of block " + number(block) + " at offset " +
                         number(index_.start_of(block)) + " is not that of its cached copy");
    }
  } catch (const std::bad_alloc&) {
  }
}

block_outcome image_reader::look_again(uint64_t block, block_outcome outcome, uint8_t* out,
                                       inflate_context& context, const read_at_function& source,
                                       std::string* damage) {
  if (outcome != block_outcome::damaged) {
    return outcome;
  }
  return blocks_.inflate_again(block, out, context, source, damage);
}

int image_reader::settle(uint64_t block, block_outcome outcome, const std::string& damage) {
  if (outcome == block_outcome::sound) {
    return 0;
  }
  if (outcome == block_outcome::damaged && verdicts_.mark_damaged(block)) {
    damaged_count_.fetch_add(1, std::memory_order_relaxed);
    // The slot is still claimed: a report that cannot be worded for want of memory is
    // lost rather than thrown past its publishing.
    try {
      reports_.found("block " + number(block) + " at offset " + number(index_.start_of(block)) +
                     ": " + damage);
    } catch (const std::bad_alloc&) {
    }
  }
  return -EIO;
}

int image_reader::answer_if_zero(uint64_t block, uint8_t* out, size_t length,
                                 const read_at_function& source) {
  int zero = verdicts_.matches_zero_stream(index_, block, source);
  if (zero > 0) {
    std::memset(out, 0, length);
    zero_answers_.fetch_add(1, std::memory_order_relaxed);
  }
  return zero;
}

int image_reader::is_zero_block(uint64_t block, const read_at_function* source) {
  if (block >= block_count()) {
    return 0;
  }
  try {
    return verdicts_.matches_zero_stream(index_, block, source != nullptr ? *source : read_at_);
  } catch (const std::bad_alloc&) {
    return -EIO;
  }
}

void image_reader::ask_ahead(block_range range) {
  if (!pool_) {
    return;
  }
  uint64_t job_blocks = window_.job_blocks();
  for (uint64_t first = range.first; first < range.end; first += job_blocks) {
    pool_->ask(client_, first, std::min(first + job_blocks, range.end));
  }
}

// A job of the read-ahead pool: the blocks of [first, end) that are neither cached nor on
// their way, nor zero blocks nor damaged ones, are claimed and inflated, in runs whose
// compressed bytes are read at once. A run's blocks are all claimed before its bytes are
// asked for, so that a reader that comes to one of them waits for this one read rather
// than making another; over a fast source a job is one block, and the readers and other
// threads take the blocks further on meanwhile.
void image_reader::run_job(uint64_t first, uint64_t end) {
  context_lease lease(contexts_);
  inflate_context* context = lease.get();
  if (context == nullptr) {
    return;
  }
  end = std::min<uint64_t>(end, block_count());
  for (uint64_t k = first; k < end;) {
    job_run run;
    k = claim_run(k, end, &run);
    if (run.stop > run.first) {
      fill_run(run, *context);
    }
  }
}

// Leaves `*slot` null unless it claims the block.
bool image_reader::claim(uint64_t block, cache_slot** slot) {
  *slot = nullptr;
  if (verdicts_.damaged(block) || verdicts_.has_zero_stream_of(index_.length_of(block))) {
    return false;
  }
  return claim_slot(block, slot);
}

// Claims an entry of the cache for the block, whatever the verdicts say.
bool image_reader::claim_slot(uint64_t block, cache_slot** slot) {
  if (cache_->acquire(owner_, block, blocksize(), acquire_mode::prefetch, slot) !=
      acquire_result::claimed) {
    *slot = nullptr;
    return false;
  }
  if (!cache_->ensure_memory(*slot)) {
    cache_->publish(*slot, false);
    *slot = nullptr;
    return false;
  }
  return true;
}

// Whether a job wants block `block`'s bytes: to inflate it into the slot it claims, or to
// compare it with the zero streams, which spares the reader a read of the source for it.
bool image_reader::wanted(uint64_t block, cache_slot** slot) {
  return claim(block, slot) || verdicts_.zero_unsettled(index_, block);
}

// Claims the run that starts at the first block from `first` on that the job wants and
// goes on, before `end`, while the streams are read whole and take JOB_INPUT bytes at
// most together; it ends at its last wanted block. Returns where the next run may start.
uint64_t image_reader::claim_run(uint64_t first, uint64_t end, job_run* run) {
  uint64_t k = first;
  while (k < end && !wanted(k, &run->slots[0])) {
    ++k;
  }
  run->first = k;
  run->stop = k;
  if (k == end) {
    return end;
  }
  run->stop = k + 1;
  if (!blocks_.read_whole(k)) {
    return run->stop;
  }
  uint64_t limit = std::min<uint64_t>(end, k + readahead_window::MAX_JOB_BLOCKS);
  uint64_t j = k + 1;
  for (; j < limit && blocks_.read_whole(j) && index_.end_of(j) - index_.start_of(k) <= JOB_INPUT;
       ++j) {
    if (wanted(j, &run->slots[j - k])) {
      run->stop = j + 1;
    }
  }
  return j;
}

// Inflates the claimed blocks of a run from one read of their streams, and compares the
// others it wanted with the zero streams; one that is no zero block after all is claimed
// and inflated then. When that read fails, the claimed blocks fail at once, unmarked: a
// reader waiting for one reads it again itself, within its own bound on retrying, where
// reading them here one by one could keep it waiting for every retry of those before.
void image_reader::fill_run(const job_run& run, inflate_context& context) {
  if (!blocks_.read_whole(run.first)) {
    // A stream too long to hold is a run of its own, inflated in pieces as it is read.
    if (run.slots[0] != nullptr) {
      finish_slot(run.slots[0], fill_slot(run.first, run.slots[0], &context, read_at_, 0));
    }
    return;
  }
  uint64_t client = 0;
  const uint8_t* input = read_run(run.first, run.stop, context, &client);
  for (uint64_t k = run.first; k < run.stop; ++k) {
    cache_slot* slot = run.slots[k - run.first];
    if (input == nullptr) {
      if (slot != nullptr) {
        finish_slot(slot, -EIO);
      }
      continue;
    }
    const uint8_t* stream = input + (index_.start_of(k) - index_.start_of(run.first));
    if (slot == nullptr && verdicts_.zero_unsettled(index_, k) &&
        verdicts_.match_zero_stream(index_, k, stream) == 0) {
      claim_slot(k, &slot);
    }
    if (slot != nullptr) {
      fill_from_stream(k, stream, slot, context, client);
    }
  }
}

// The streams of blocks [first, stop) read into the context's input, or null when the
// memory cannot be had, or the read fails or comes short.
const uint8_t* image_reader::read_run(uint64_t first, uint64_t stop, inflate_context& context,
                                      uint64_t* client) {
  uint64_t start = index_.start_of(first);
  size_t length = static_cast<size_t>(index_.end_of(stop - 1) - start);
  uint8_t* input = context.input(length);
  if (input == nullptr) {
    return nullptr;
  }
  auto began = std::chrono::steady_clock::now();
  int64_t got = options_.readahead_read ? options_.readahead_read(input, length, start, client)
                                        : read_at_(input, length, start);
  if (got != static_cast<int64_t>(length)) {
    return nullptr;
  }
  window_.note_fetch(length, nanoseconds_since(began));
  return input;
}

void image_reader::finish_slot(cache_slot* slot, int result) {
  cache_->publish(slot, result == 0);
  if (result == 0) {
    cache_->release(slot);
  }
}

void image_reader::fill_from_stream(uint64_t block, const uint8_t* stream, cache_slot* slot,
                                    inflate_context& context, uint64_t client) {
  std::string damage;
  auto began = std::chrono::steady_clock::now();
  block_outcome outcome = blocks_.inflate_stream(block, stream, bytes_of(slot), context, &damage);
  window_.note_inflate(nanoseconds_since(began));
  if (outcome == block_outcome::sound) {
    verdicts_.learn_zero_stream(stream, index_.length_of(block), bytes_of(slot), blocksize());
    note_filled(block, stream, bytes_of(slot), client);
  } else {
    // Looked at again through the reader's own source, as read-ahead reads; the run's input
    // is left as it is for the blocks after this one.
    outcome = look_again(block, outcome, bytes_of(slot), context, read_at_, &damage);
    if (outcome == block_outcome::sound) {
      note_filled(block, nullptr, bytes_of(slot), client);
    }
  }
  finish_slot(slot, settle(block, outcome, damage));
}

random_reader_stats image_reader::stats() const {
  random_reader_stats stats;
  stats.inflations = blocks_.inflations();
  stats.zero_answers = zero_answers_.load(std::memory_order_relaxed);
  stats.damaged_blocks = damaged_count_.load(std::memory_order_relaxed);
  if (cache_) {
    cache_counts counts = cache_->counts_of(owner_);
    stats.cache_hits = counts.hits;
    stats.cache_misses = counts.misses;
    stats.cache_bytes_held = counts.bytes_held;
  }
  return stats;
}

bool image_reader::same_image(const random_reader& other) const {
  const image_reader* reader = dynamic_cast<const image_reader*>(&other);
  return reader != nullptr && index_.same_as(reader->index_);
}

}  // namespace

bool block_checks::allocate(uint64_t block_count) {
  uint64_t words = (block_count + 63) / 64;
  words_.reset(new (std::nothrow) std::atomic<uint64_t>[words]);
  if (!words_) {
    return false;
  }
  for (uint64_t i = 0; i < words; ++i) {
    words_[i].store(0, std::memory_order_relaxed);
  }
  block_count_ = block_count;
  return true;
}

bool block_checks::confirmed(uint64_t block) const {
  return block < block_count_ &&
         (words_[block / 64].load(std::memory_order_relaxed) >> (block % 64) & 1) != 0;
}

void block_checks::confirm(uint64_t block) {
  if (block < block_count_) {
    words_[block / 64].fetch_or(uint64_t{1} << (block % 64), std::memory_order_relaxed);
  }
}

std::unique_ptr<random_reader> random_reader::open(read_at_function read_at, uint64_t file_size,
                                                   const random_reader_options& options,
                                                   std::string* problem, open_refusal* refusal) {
  open_refusal why = open_refusal::no_memory;
  std::unique_ptr<random_reader> opened;
  // Whatever memory cannot be had on the way is a refusal, not an exception: the caller
  // may be a C library's callback.
  try {
    std::unique_ptr<image_reader> reader(new (std::nothrow)
                                             image_reader(std::move(read_at), options));
    if (reader == nullptr) {
      *problem = NO_MEMORY;
    } else {
      *problem = reader->start(file_size, &why);
      if (problem->empty()) {
        opened = std::move(reader);
      }
    }
  } catch (const std::bad_alloc&) {
    why = open_refusal::no_memory;
    *problem = NO_MEMORY;
  }
  if (refusal != nullptr) {
    *refusal = why;
  }
  return opened;
}

}  // namespace mivex
