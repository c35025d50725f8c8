#include "lib/serve/block_verdicts.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "lib/format/helpers.h"

namespace mivex {

namespace {

// An all-zero block compresses to a few dozen bytes; streams up to this long are
// remembered once found to inflate to zeros.
constexpr size_t MAX_ZERO_STREAM = 4096;

// A block's byte: the damaged mark, and what its bytes were found to be against the zero
// streams. A block that matched none of the first n streams is NOT_ZERO_BEFORE + n, since
// a stream learnt later may still be its.
constexpr uint8_t DAMAGED = 0x80;
constexpr uint8_t ZERO_VERDICT = 0x7f;
constexpr uint8_t VERDICT_ZERO = 1;
constexpr uint8_t VERDICT_NOT_ZERO_BEFORE = 2;

}  // namespace

bool block_verdicts::allocate(uint64_t block_count) {
  verdicts_.reset(new (std::nothrow) std::atomic<uint8_t>[block_count]());
  return verdicts_ != nullptr || block_count == 0;
}

bool block_verdicts::has_zero_stream_of(size_t length) const {
  unsigned count = zero_stream_count_.load(std::memory_order_acquire);
  for (unsigned i = 0; i < count; ++i) {
    if (zero_streams_[i].size() == length) {
      return true;
    }
  }
  return false;
}

bool block_verdicts::known_zero(uint64_t block) const {
  return (verdicts_[block].load(std::memory_order_relaxed) & ZERO_VERDICT) == VERDICT_ZERO;
}

bool block_verdicts::zero_unsettled(const image_index& index, uint64_t block) const {
  size_t length = index.length_of(block);
  if (length > MAX_ZERO_STREAM || !has_zero_stream_of(length)) {
    return false;
  }
  unsigned count = zero_stream_count_.load(std::memory_order_acquire);
  uint8_t seen = verdicts_[block].load(std::memory_order_relaxed);
  uint8_t verdict = seen & ZERO_VERDICT;
  return (seen & DAMAGED) == 0 && verdict != VERDICT_ZERO &&
         verdict != VERDICT_NOT_ZERO_BEFORE + count;
}

int block_verdicts::matches_zero_stream(const image_index& index, uint64_t block,
                                        const read_at_function& source) {
  if (!zero_unsettled(index, block)) {
    return (verdicts_[block].load(std::memory_order_relaxed) & ZERO_VERDICT) == VERDICT_ZERO ? 1
                                                                                             : 0;
  }
  size_t length = index.length_of(block);
  uint8_t stream[MAX_ZERO_STREAM];
  if (source(stream, length, index.start_of(block)) != static_cast<int64_t>(length)) {
    return -EIO;
  }
  return match_zero_stream(index, block, stream);
}

int block_verdicts::match_zero_stream(const image_index& index, uint64_t block,
                                      const uint8_t* stream) {
  size_t length = index.length_of(block);
  if (length > MAX_ZERO_STREAM) {
    return 0;
  }
  unsigned count = zero_stream_count_.load(std::memory_order_acquire);
  uint8_t seen = verdicts_[block].load(std::memory_order_relaxed);
  int zero = 0;
  for (unsigned i = 0; i < count && zero == 0; ++i) {
    if (is_zero_stream(i, stream, length, block)) {
      zero = 1;
    }
  }
  uint8_t verdict =
      zero == 1 ? VERDICT_ZERO : static_cast<uint8_t>(VERDICT_NOT_ZERO_BEFORE + count);
  // Only the verdict bits change: a damaged mark set meanwhile stays.
  verdicts_[block].compare_exchange_strong(seen, static_cast<uint8_t>((seen & DAMAGED) | verdict),
                                           std::memory_order_relaxed);
  return zero;
}

bool block_verdicts::is_zero_stream(unsigned i, const uint8_t* stream, size_t length,
                                    uint64_t block) const {
  const std::vector<uint8_t>& known = zero_streams_[i];
  return known.size() == length && std::memcmp(known.data(), stream, length) == 0 &&
         (pins_ == nullptr || std::memcmp(pins_->block_digest(zero_stream_blocks_[i]),
                                          pins_->block_digest(block), DIGEST_SIZE) == 0);
}

void block_verdicts::learn_zero_stream(const image_index& index, uint64_t block,
                                       const uint8_t* stream, const uint8_t* inflated) {
  size_t length = index.length_of(block);
  if (length > MAX_ZERO_STREAM || !all_zero(inflated, index.blocksize())) {
    return;
  }
  std::lock_guard<std::mutex> guard(zero_learning_);
  unsigned count = zero_stream_count_.load(std::memory_order_relaxed);
  for (unsigned i = 0; i < count; ++i) {
    if (is_zero_stream(i, stream, length, block)) {
      return;
    }
  }
  if (count < ZERO_STREAMS) {
    // Learning is only a saving: a stream that cannot be kept is not learnt, and nothing
    // is thrown into the inflating of a claimed slot.
    try {
      zero_streams_[count].assign(stream, stream + length);
    } catch (const std::bad_alloc&) {
      return;
    }
    zero_stream_blocks_[count] = block;
    zero_stream_count_.store(count + 1, std::memory_order_release);
  }
}

bool block_verdicts::damaged(uint64_t block) const {
  return (verdicts_[block].load(std::memory_order_relaxed) & DAMAGED) != 0;
}

bool block_verdicts::mark_damaged(uint64_t block) {
  return (verdicts_[block].fetch_or(DAMAGED, std::memory_order_relaxed) & DAMAGED) == 0;
}

}  // namespace mivex
