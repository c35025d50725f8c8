// One run of unmivex: open the image, check it, and list or extract it.
#pragma once

#include "programs/unmivex/command_line.h"

namespace mivex {

// Returns the exit status: STATUS_SOUND, STATUS_DAMAGED or STATUS_USAGE. Every problem
// has been reported on standard error.
int run_unmivex(const unmivex_settings& settings);

// Flushes what was printed on standard output. Returns STATUS_SOUND, or STATUS_DAMAGED
// once a failed write (a full disk, say) has been reported.
int finish_standard_output();

}  // namespace mivex
