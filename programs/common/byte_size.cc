/*
 * Turns typed digits and an optional suffix into a byte count, testing against the limit by
 * division ahead of multiplying.
 */
#include "programs/common/byte_size.h"

namespace mivex {

namespace {

uint64_t suffix_multiplier(char suffix) {
  switch (suffix) {
    case 'K':
    case 'k':
      return 1ull << 10;
    case 'M':
    case 'm':
      return 1ull << 20;
    case 'G':
    case 'g':
      return 1ull << 30;
    default:
      return 0;
  }
}

}  // namespace

bool parse_byte_size(const std::string& text, uint64_t limit, uint64_t* bytes) {
  uint64_t value = 0;
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    // With limit 255, 25 then 5 passes because 250 / 10 is 25, but 25 then 6 fails because 249 /
    // 10 is 24.
    uint64_t digit = static_cast<uint64_t>(text[digits] - '0');
    // Checked before it is added, so that no value wraps round to a small one.
    if (value > (limit - digit) / 10) {
      return false;
    }
    value = value * 10 + digit;
    ++digits;
  }
  if (digits == 0 || text.size() - digits > 1) {
    return false;
  }
  uint64_t multiplier = digits == text.size() ? 1 : suffix_multiplier(text[digits]);
  // Zero marks an unknown suffix and is tested first, so it never becomes the divisor.
  if (multiplier == 0 || value > limit / multiplier) {
    return false;
  }
  *bytes = value * multiplier;
  return true;
}

}  // namespace mivex
