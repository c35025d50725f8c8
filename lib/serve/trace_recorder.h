// What a mount reads, noted for the trace it records (lib/trust/trace.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/serve/random_reader.h"
#include "lib/trust/trace.h"

namespace mivex {

// Sets the trace's identity to the image the reader serves. False when libcrypto fails.
bool identify_trace(const random_reader& reader, block_trace* trace);

// Notes the blocks that reads ask for, each the first time only, with the time since the
// recorder was made. Safe from any number of threads.
class trace_recorder {
 public:
  // False when there is no memory for a bit a block.
  bool start(uint32_t block_count);
  void note(uint64_t first, uint64_t end);
  // The entries so far, in the order they were first asked for.
  std::vector<trace_entry> entries() const;

 private:
  uint32_t block_count_ = 0;
  std::chrono::steady_clock::time_point began_;
  std::unique_ptr<std::atomic<uint64_t>[]> seen_;
  mutable std::mutex lock_;
  std::vector<trace_entry> entries_;
};

}  // namespace mivex
