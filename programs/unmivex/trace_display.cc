/*
 * Shows a recorded block trace as text. The file is read whole into memory and parsed before the
 * first line is printed, so a trace that fails to parse leaves standard output empty.
 */
#include "programs/unmivex/trace_display.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "lib/trust/trace.h"
#include "programs/unmivex/command_line.h"
#include "programs/unmivex/unmivex.h"

namespace mivex {

namespace {

bool read_whole_file(const std::string& path, std::string* text) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    std::fprintf(stderr, "unmivex: %s: cannot open: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  std::ostringstream bytes;
  // An empty file sets failbit on `bytes`, which is not checked, so it reaches parse_trace as
  // empty text.
  bytes << file.rdbuf();
  if (file.bad()) {
    std::fprintf(stderr, "unmivex: %s: cannot read: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  *text = bytes.str();
  return true;
}

}  // namespace

int show_trace(const std::string& path) {
  std::string text;
  if (!read_whole_file(path, &text)) {
    return STATUS_DAMAGED;
  }
  block_trace trace;
  std::string problem = parse_trace(text, &trace);
  if (!problem.empty()) {
    std::fprintf(stderr, "unmivex: %s: %s\n", path.c_str(), problem.c_str());
    return STATUS_DAMAGED;
  }
  for (const trace_entry& entry : trace.entries) {
    // The padding to six digits keeps the fraction right: 2000042 microseconds print as 2.000042,
    // not 2.42.
    std::printf("%" PRIu32 " %" PRIu64 ".%06" PRIu64 "\n", entry.block,
                entry.microseconds / 1000000, entry.microseconds % 1000000);
  }
  // The printf results go unchecked; a failed write shows up here in the status.
  return finish_standard_output();
}

}  // namespace mivex
