/*
 * Holds the offsets in their big-endian file form, converting at each access, so that data() is
 * ready to write as it stands.
 */
#include "lib/format/index_block.h"

#include "lib/format/format.h"

namespace mivex {

bool index_block::allocate(uint64_t entries) {
  bytes_.reset(static_cast<uint8_t*>(std::calloc(entries, 4)));
  entries_ = bytes_ ? entries : 0;
  return bytes_ != nullptr;
}

void index_block::set_entry(uint64_t k, uint32_t offset) {
  store_be32(bytes_.get() + k * 4, offset);
}

uint32_t index_block::entry(uint64_t k) const {
  return load_be32(bytes_.get() + k * 4);
}

}  // namespace mivex
