// The signals that stop a mount, and the wait for them or for the mount to go.
#pragma once

#include <csignal>

namespace mivex {

// Sets `signals` to the stop signals a run takes: SIGINT, SIGTERM and SIGHUP, but those
// ignored when it started, since one started under nohup must keep ignoring SIGHUP.
void stop_signals(sigset_t* signals);

// What a watcher of a mount waits on: `signals`, blocked in every thread, and the mount
// table of this process's namespace, which changes as mounts come and go. Either may be
// missing (-1) where the system refuses it; a missing signal descriptor is waited on with
// sigwait.
struct stop_listener {
  sigset_t signals{};
  int signal_fd = -1;
  int mounts_fd = -1;
};

void open_stop_listener(const sigset_t& signals, bool watch_mounts, stop_listener* listener);
void close_stop_listener(stop_listener* listener);

// Waits for the next event: the number of a signal taken, 0 when the mount table has
// changed, -1 when the wait failed.
int next_stop_event(const stop_listener& listener);

}  // namespace mivex
