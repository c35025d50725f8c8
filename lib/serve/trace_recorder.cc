#include "lib/serve/trace_recorder.h"

#include <cstring>
#include <new>

namespace mivex {

bool identify_trace(const random_reader& reader, block_trace* trace) {
  const image_identity& image = reader.identity();
  trace->file_size = image.file_size;
  trace->index_digest = image.index_digest;
  trace->has_root = image.has_root;
  std::memcpy(trace->root, image.root, DIGEST_SIZE);
  trace->blocksize = reader.blocksize();
  trace->block_count = reader.block_count();
  return digest_trace_header(image.header, trace);
}

bool trace_recorder::start(uint32_t block_count) {
  block_count_ = block_count;
  began_ = std::chrono::steady_clock::now();
  size_t words = (static_cast<size_t>(block_count) + 63) / 64;
  seen_.reset(new (std::nothrow) std::atomic<uint64_t>[words]);
  if (!seen_) {
    return false;
  }
  for (size_t k = 0; k < words; ++k) {
    seen_[k].store(0, std::memory_order_relaxed);
  }
  return true;
}

void trace_recorder::note(uint64_t first, uint64_t end) {
  if (!seen_) {
    return;
  }
  for (uint64_t block = first; block < end && block < block_count_; ++block) {
    uint64_t bit = uint64_t{1} << (block % 64);
    // Looked at first, so that the reads of blocks already noted only read the word.
    if ((seen_[block / 64].load(std::memory_order_relaxed) & bit) != 0 ||
        (seen_[block / 64].fetch_or(bit) & bit) != 0) {
      continue;
    }
    auto spent = std::chrono::steady_clock::now() - began_;
    uint64_t microseconds =
        static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(spent).count());
    std::lock_guard<std::mutex> held(lock_);
    // Two threads may take their times in one order and their turns in the other.
    if (!entries_.empty() && entries_.back().microseconds > microseconds) {
      microseconds = entries_.back().microseconds;
    }
    // A block that finds no memory for its entry is left out: the trace only loses it.
    try {
      entries_.push_back({static_cast<uint32_t>(block), microseconds});
    } catch (const std::bad_alloc&) {
      return;
    }
  }
}

std::vector<trace_entry> trace_recorder::entries() const {
  std::lock_guard<std::mutex> held(lock_);
  return entries_;
}

}  // namespace mivex
