/*
 * A detached thread collects the blocked signals with sigwait, so the callback runs as ordinary
 * code, free of a signal handler's limits.
 */
#include "server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <system_error>
#include <thread>

namespace corvane {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Status WaitForStopSignal(std::function<void()> before, std::chrono::milliseconds grace) {
  // The new thread inherits this mask, which sigwait needs.
  BlockStopSignals();
  try {
    std::thread([before = std::move(before), grace] {
      const sigset_t set = StopSignals();
      int sig = 0;
      while (sigwait(&set, &sig) != 0) {
      }
      before();
      // Always sleeps the full time; nothing reports an earlier finish.
      std::this_thread::sleep_for(grace);
      // As if never caught: the default action, from this thread.
      signal(sig, SIG_DFL);
      // While blocked, the raised signal would stay pending instead of ending the process.
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
    }).detach();
  } catch (const std::system_error& e) {
    // With no thread to take them, blocked signals would go unanswered.
    const sigset_t set = StopSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return Fail(std::string("stop signals: ") + e.what());
  }
  return {};
}

}  // namespace corvane
