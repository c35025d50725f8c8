// The table of block offsets that follows the header.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace mivex {

class index_block {
 public:
  // Reserves room for `entries` offsets. Returns false when the memory cannot be had.
  // The room is zeroed, so the unused entries at the end of the table are written as
  // zeros and the output does not depend on what the allocator left behind.
  bool allocate(uint64_t entries);

  void set_entry(uint64_t k, uint32_t offset);
  uint32_t entry(uint64_t k) const;

  const uint8_t* data() const { return bytes_.get(); }
  uint64_t size_in_bytes() const { return entries_ * 4; }

 private:
  struct free_deleter {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, free_deleter> bytes_;
  uint64_t entries_ = 0;
};

}  // namespace mivex
