// One run of mivexfuse: open and check the image, mount it, serve reads until unmounted.
#pragma once

#include "programs/mivexfuse/command_line.h"

namespace mivex {

// Returns the exit status. Every problem has been reported, on standard error until the
// program goes into the background and through syslog after that.
int run_mivexfuse(const mivexfuse_settings& settings);

}  // namespace mivex
