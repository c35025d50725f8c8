// One run of unmivex: open the image, check it, and list or extract it.
#pragma once

#include "programs/unmivex/command_line.h"

namespace mivex {

// Returns the exit status: STATUS_SOUND, STATUS_DAMAGED or STATUS_USAGE. Every problem
// has been reported on standard error.
int run_unmivex(const unmivex_settings& settings);

}  // namespace mivex
