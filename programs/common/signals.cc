#include "programs/common/signals.h"

#include <pthread.h>
#include <atomic>
#include <csignal>

#include "programs/common/progress_line.h"

namespace mivex {

namespace {

const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<void (*)()> stop_action{nullptr};

// The signals this process takes over: those it neither ignores nor blocks already, since
// a run started under nohup, say, must keep ignoring SIGHUP.
sigset_t signals_to_take(const sigset_t& blocked) {
  sigset_t set;
  sigemptyset(&set);
  for (int number : STOP_SIGNALS) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler != SIG_IGN &&
        sigismember(&blocked, number) == 0) {
      sigaddset(&set, number);
    }
  }
  return set;
}

// Waits for one of the signals, cleans the terminal, and ends the process by it.
void* watch_signals(void* argument) {
  const sigset_t* set = static_cast<const sigset_t*>(argument);
  int number = 0;
  while (sigwait(set, &number) != 0) {
  }
  progress_line::erase_before_exit();
  void (*action)() = stop_action.load();
  if (action != nullptr) {
    action();
  }
  // The default action, delivered to this thread now that it no longer blocks the
  // signal, ends the whole process with the signal as its cause.
  std::signal(number, SIG_DFL);
  sigset_t just_this;
  sigemptyset(&just_this);
  sigaddset(&just_this, number);
  pthread_sigmask(SIG_UNBLOCK, &just_this, nullptr);
  raise(number);
  return nullptr;
}

}  // namespace

void set_stop_action(void (*action)()) {
  stop_action.store(action);
}

void set_up_signals() {
  std::signal(SIGXFSZ, SIG_IGN);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, nullptr, &before);
  static sigset_t taken = signals_to_take(before);
  if (sigisemptyset(&taken)) {
    return;
  }
  // Blocked here, so in every thread started later too: only the watcher receives them.
  pthread_sigmask(SIG_BLOCK, &taken, nullptr);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t watcher;
  if (pthread_create(&watcher, &attributes, watch_signals, &taken) != 0) {
    // Without the watcher the signals keep their default action, line and all.
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  pthread_attr_destroy(&attributes);
}

}  // namespace mivex
