#include "lib/serve/random_reader.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>

#include "lib/format/helpers.h"
#include "lib/serve/image_reader.h"

namespace mivex {

namespace {

const char NO_MEMORY[] = "not enough memory to open it";

}  // namespace

image_reader::~image_reader() {
  // The pool's threads call into this reader until it has left, and its blocks must be
  // out of a shared cache before their owner's name could ever be mistaken for another's.
  // A read-ahead job may wait for a request apart that is queued, which leaving drops.
  fetches_.close();
  if (fetch_pool_) {
    fetch_pool_->leave(fetch_client_);
  }
  if (pool_) {
    pool_->leave(client_);
  }
  if (cache_) {
    cache_->forget_owner(owner_);
  }
  reports_.tell_count();
}

std::string image_reader::start(uint64_t file_size, open_refusal* refusal) {
  const manifest* pins = options_.manifest ? &options_.manifest->contents : nullptr;
  // Another size is named as such, before the index of a file that is not the manifest's
  // image is looked at at all.
  if (pins != nullptr && file_size != pins->image_size()) {
    *refusal = open_refusal::manifest_mismatch;
    return pins->check_layout(file_size, nullptr, 0);
  }
  read_at_function opening = head_first();
  std::string problem = index_.open(opening, file_size, refusal);
  if (!problem.empty()) {
    return problem;
  }
  if (pins != nullptr) {
    problem = index_.match_manifest(*pins, refusal);
    if (!problem.empty()) {
      return problem;
    }
    blocks_.pin_to(pins);
    verdicts_.pin_to(pins);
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
  if (options_.look_up_stream) {
    on_disk_.reset(new (std::nothrow) std::atomic<uint64_t>[block_count() / 64 + 1]());
  }
  set_up_readahead();
  look_for_zero_blocks(opening);
  // Serving reads only from here, which always go to the source.
  options_.head.reset();
  *refusal = open_refusal::none;
  return "";
}

read_at_function image_reader::head_first() {
  std::shared_ptr<const fetched_head> head = options_.head;
  if (!head) {
    return read_at_;
  }
  for (const fetched_head::fetch& f : head->fetches) {
    meter_.note(static_cast<int64_t>(f.bytes), f.nanoseconds);
  }
  return [this, head](uint8_t* buffer, size_t length, uint64_t offset) {
    return head->copy(buffer, length, offset) ? static_cast<int64_t>(length)
                                              : read_at_(buffer, length, offset);
  };
}

bool fetched_head::copy(uint8_t* buffer, size_t length, uint64_t offset) const {
  if (offset > bytes.size() || length > bytes.size() - offset) {
    return false;
  }
  std::memcpy(buffer, bytes.data() + offset, length);
  return true;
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
  // With a manifest every stream, through whatever source, is matched with its digest, and
  // a cached block is the root's: the clients' checks of their own are not needed.
  bool client_checks = options_.client_checks && !options_.manifest;
  if (client_checks) {
    cached_checksums_.reset(new (std::nothrow) std::atomic<uint32_t>[block_count()]);
    cached_clients_.reset(new (std::nothrow) std::atomic<uint64_t>[block_count()]);
  }
  if (client_checks && (!cached_checksums_ || !cached_clients_)) {
    cache_.reset();
    *refusal = open_refusal::no_memory;
    return NO_MEMORY;
  }
  owner_ = cache_->new_owner();
  return "";
}

// Finds the streams of zero blocks before any read, so that is_zero_block knows them:
// in a filesystem image the zero blocks are the most common short stream. A count of
// the most frequent lengths in one pass (the Misra-Gries summary) names the candidates;
// one block of each is inflated.
void image_reader::look_for_zero_blocks(const read_at_function& source) {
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
      copy_block(c.block, &byte, 0, 1, lease, read_origin{source});
    }
  }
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
    // A read that waited for a block on its way did not find it in memory.
    stats.read_hits = counts.hits - counts.waits;
    stats.read_misses = counts.misses - counts.prefetches + counts.waits;
  } else {
    stats.read_misses = uncached_misses_.load(std::memory_order_relaxed);
  }
  stats.blocks_from_source = from_source_.load(std::memory_order_relaxed);
  stats.blocks_from_disk = from_disk_.load(std::memory_order_relaxed);
  stats.blocks_from_seed = from_seed_.load(std::memory_order_relaxed);
  stats.disk_blocks_held = on_disk_count_.load(std::memory_order_relaxed);
  stats.refused_mismatched = refused_mismatched_.load(std::memory_order_relaxed);
  stats.refused_damaged = refused_damaged_.load(std::memory_order_relaxed);
  fetch_figures fetched = meter_.figures();
  stats.bytes_fetched = fetched.bytes;
  stats.fetches = fetched.requests;
  stats.fetch_median_ns = fetched.median_ns;
  stats.fetch_p99_ns = fetched.p99_ns;
  return stats;
}

bool image_reader::same_image(const random_reader& other) const {
  const image_reader* reader = dynamic_cast<const image_reader*>(&other);
  return reader != nullptr && index_.same_as(reader->index_);
}

namespace {

// A bit for each of `block_count` blocks, all clear; null without the memory.
std::unique_ptr<std::atomic<uint64_t>[]> block_bits(uint64_t block_count) {
  uint64_t words = (block_count + 63) / 64;
  std::unique_ptr<std::atomic<uint64_t>[]> bits(new (std::nothrow) std::atomic<uint64_t>[words]);
  for (uint64_t i = 0; bits && i < words; ++i) {
    bits[i].store(0, std::memory_order_relaxed);
  }
  return bits;
}

bool bit_set(const std::atomic<uint64_t>* bits, uint64_t block) {
  return (bits[block / 64].load(std::memory_order_relaxed) >> (block % 64) & 1) != 0;
}

// Sets the block's bit; returns whether it was clear.
bool set_bit(std::atomic<uint64_t>* bits, uint64_t block) {
  uint64_t bit = uint64_t{1} << (block % 64);
  return (bits[block / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
}

}  // namespace

bool block_checks::allocate(uint64_t block_count) {
  words_ = block_bits(block_count);
  damaged_words_ = block_bits(block_count);
  if (!words_ || !damaged_words_) {
    return false;
  }
  block_count_ = block_count;
  return true;
}

bool block_checks::confirmed(uint64_t block) const {
  return block < block_count_ && bit_set(words_.get(), block);
}

void block_checks::confirm(uint64_t block) {
  if (block < block_count_) {
    set_bit(words_.get(), block);
  }
}

bool block_checks::damaged(uint64_t block) const {
  return block < block_count_ && bit_set(damaged_words_.get(), block);
}

bool block_checks::mark_damaged(uint64_t block) {
  return block < block_count_ && set_bit(damaged_words_.get(), block);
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
