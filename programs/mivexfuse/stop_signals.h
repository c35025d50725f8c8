// The signals that stop a mount.
#pragma once

#include <csignal>

namespace mivex {

// Sets `signals` to the stop signals a run takes: SIGINT, SIGTERM and SIGHUP, but those
// ignored when it started, since one started under nohup must keep ignoring SIGHUP.
void stop_signals(sigset_t* signals);

}  // namespace mivex
