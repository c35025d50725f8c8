// The block trace reader on hostile bytes: nothing crashes, leaks or reads out of bounds,
// no claimed count sizes memory, and a trace that is accepted is exactly the one its own
// fields make again, names each block once and only blocks inside its image, and is taken
// for a trace of its own image and of no other.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "lib/trust/trace.h"

namespace {

void check_sound_trace(const mivex::block_trace& trace, const std::string& text) {
  if (mivex::format_trace(trace) != text) {
    std::abort();
  }
  std::set<uint32_t> seen;
  for (const mivex::trace_entry& entry : trace.entries) {
    if (entry.block >= trace.block_count || !seen.insert(entry.block).second) {
      std::abort();
    }
  }
  if (!mivex::check_trace_image(trace, trace).empty()) {
    std::abort();
  }
  mivex::block_trace other = trace;
  other.index_digest ^= 1;
  if (mivex::check_trace_image(trace, other).empty() && !(trace.has_root && other.has_root)) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  mivex::block_trace trace;
  std::string problem = mivex::parse_trace(text, &trace);
  if (problem.empty()) {
    check_sound_trace(trace, text);
  } else if (!trace.entries.empty()) {
    std::abort();
  }
  return 0;
}
