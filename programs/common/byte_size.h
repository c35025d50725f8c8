// Sizes and offsets as users type them on a command line.
#pragma once

#include <cstdint>
#include <string>

namespace mivex {

// Reads a byte count: decimal digits, then optionally K, M or G (powers of 1024), up to
// `limit`. Returns false, leaving `bytes` alone, for anything else or anything larger.
bool parse_byte_size(const std::string& text, uint64_t limit, uint64_t* bytes);

}  // namespace mivex
