/*
 * Hands the exit signals to one detached thread, which takes them with sigwait, so on_signal runs
 * as ordinary code. The mask is set before that thread starts, as sigwait needs its signals
 * blocked.
 */
#include "platform/exit_signals.hpp"

#include <csignal>
#include <cstring>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace lumivex::platform {

std::vector<int> exit_signals() {
  std::vector<int> watched;
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    struct sigaction now {};
    // A null new action only queries the current one.
    if (::sigaction(sig, nullptr, &now) == 0 && now.sa_handler != SIG_IGN) watched.push_back(sig);
  }
  return watched;
}

void watch_exit_signals(std::function<void(int)> on_signal) {
  const std::vector<int> watched = exit_signals();
  // sigwait on an empty set would never return.
  if (watched.empty()) return;
  sigset_t set;
  sigemptyset(&set);
  for (int sig : watched) sigaddset(&set, sig);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_signal = std::move(on_signal)] {
    int sig = 0;
    while (::sigwait(&set, &sig) != 0) {
    }
    // Their default action again for this thread, which stays: the next one ends the program.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    on_signal(sig);
    for (;;) ::pause();
  }).detach();
}

// SIGTERM, 15, gives 143.
int signal_exit_status(int signal) { return 128 + signal; }

std::string signal_name(int signal) {
  // The abbreviation comes without its prefix ("TERM"), or null for an unknown number.
  const char* name = ::sigabbrev_np(signal);
  return name ? "SIG" + std::string(name) : std::to_string(signal);
}

}  // namespace lumivex::platform
