#include "programs/common/version.h"

#include <cstdio>

#include "mivex_version.h"

namespace mivex {

const char* project_version() {
  return MIVEX_VERSION;
}

int print_version(const char* program) {
  std::printf("%s %s\n", program, MIVEX_VERSION);
  // Flushed here, so that a failed write is seen and changes the status.
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}

}  // namespace mivex
