/*
 * Asks for each signal's present disposition without changing it, so it must run before handlers
 * or ignores are installed.
 */
#include "programs/mivexfuse/stop_signals.h"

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

}  // namespace mivex
