// The version line that every program of the project prints for -V.
#pragma once

namespace mivex {

// The project's version as CMake's project() line gives it, e.g. "0.1.0".
const char* project_version();

// Writes "<program> <version>\n" to standard output. Returns the exit status for the run:
// 0, or 1 when standard output could not take the line (a full disk, a closed pipe).
int print_version(const char* program);

}  // namespace mivex
