// How both programs meet the signals that end a run from outside.
#pragma once

namespace mivex {

// Called first in main, before any other thread starts.
//
// SIGXFSZ is ignored, so that a write past the file-size limit fails with EFBIG and is
// reported like any failed write (a full disk, say) instead of killing the process.
//
// SIGINT, SIGTERM and SIGHUP, unless they are ignored already, are taken by a thread of
// their own. It takes a progress line off the terminal, then ends the process by the
// same signal, so that whoever started the run still learns how it ended.
void set_up_signals();

}  // namespace mivex
