// unmivex --show-trace: a block trace that mivexfuse --record wrote, as text.
#pragma once

#include <string>

namespace mivex {

// Prints the trace's blocks on standard output, one "BLOCK SECONDS" line each in the
// order they were first read, once the whole trace is found sound. Returns the exit
// status; a trace that is not sound is reported on standard error.
int show_trace(const std::string& path);

}  // namespace mivex
