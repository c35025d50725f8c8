#include "programs/mivexfuse/stop_signals.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <initializer_list>

namespace mivex {

void stop_signals(sigset_t* signals) {
  sigemptyset(signals);
  for (int number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN) {
      sigaddset(signals, number);
    }
  }
}

// The kernel marks an open mount table with POLLPRI each time a mount is made or undone
// in its namespace.
void open_stop_listener(const sigset_t& signals, bool watch_mounts, stop_listener* listener) {
  listener->signals = signals;
  listener->signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);
  if (watch_mounts && listener->signal_fd >= 0) {
    listener->mounts_fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  }
}

void close_stop_listener(stop_listener* listener) {
  for (int* fd : {&listener->signal_fd, &listener->mounts_fd}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

int next_stop_event(const stop_listener& listener) {
  if (listener.signal_fd < 0) {
    int number = 0;
    return sigwait(&listener.signals, &number) == 0 ? number : -1;
  }
  for (;;) {
    pollfd watched[2] = {{listener.signal_fd, POLLIN, 0}, {listener.mounts_fd, POLLPRI, 0}};
    if (poll(watched, listener.mounts_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if ((watched[0].revents & POLLIN) != 0) {
      signalfd_siginfo taken{};
      if (read(listener.signal_fd, &taken, sizeof taken) == sizeof taken) {
        return static_cast<int>(taken.ssi_signo);
      }
      continue;
    }
    if ((watched[1].revents & (POLLPRI | POLLERR)) != 0) {
      return 0;
    }
  }
}

}  // namespace mivex
