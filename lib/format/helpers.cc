#include "lib/format/helpers.h"

#include <cstring>

namespace mivex {

std::string number(uint64_t value) {
  return std::to_string(value);
}

std::string cannot_read(uint64_t offset, int error) {
  return "cannot read at offset " + number(offset) + ": " + std::strerror(error);
}

bool all_zero(const uint8_t* bytes, size_t length) {
  // Every byte equals the first, and the first is zero: memcmp does the long part fast.
  return length == 0 || (bytes[0] == 0 && std::memcmp(bytes, bytes + 1, length - 1) == 0);
}

}  // namespace mivex
