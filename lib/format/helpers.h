// Small pieces that several parts of the library share: numbers and failed reads in the
// words of the library's messages, and the test for bytes that are all zeros. Only the
// library's own sources include this, so that the names stay out of the programs' way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mivex {

// A number as messages show it: decimal, without grouping.
std::string number(uint64_t value);

// "cannot read at offset X: REASON", for a read at `offset` that failed with `error`.
std::string cannot_read(uint64_t offset, int error);

// Whether all `length` bytes are zeros (true for none).
bool all_zero(const uint8_t* bytes, size_t length);

}  // namespace mivex
