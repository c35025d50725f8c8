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

// Sets what that thread does once the line is off the terminal and before the process
// ends, such as removing an output file left unfinished; nullptr does nothing. It runs on
// the watcher thread, not in a signal handler, so it may take a lock that the other
// threads hold only briefly.
void set_stop_action(void (*action)());

}  // namespace mivex
