/*
 * Turns SIGINT and SIGTERM into events handled on a thread of its own. The constructor blocks both
 * signals and opens the descriptors; the thread then waits in poll, on the first signal calls
 * onFirst and marks stopped_, and on a later one ends the process. The destructor wakes it through
 * end_ and joins it.
 */
#include "Signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "CliOptions.h"

namespace {

// A new thread inherits its creator's mask, so threads started before this call could still take
// the signals.
int BlockedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

void Signal(int fd) {
  const uint64_t one = 1;
  if (write(fd, &one, sizeof one) < 0) std::perror("frameload-cli: eventfd");
}

}  // namespace

SignalWatcher::SignalWatcher(std::function<void()> onFirst)
    : onFirst_(std::move(onFirst)),
      signals_(BlockedSignals()),
      stopped_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      end_(eventfd(0, EFD_CLOEXEC)) {
  if (signals_.Valid() && stopped_.Valid() && end_.Valid()) thread_ = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
  if (!thread_.joinable()) return;
  Signal(end_.Get());
  thread_.join();
}

void SignalWatcher::Watch() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point first{};
  pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {end_.Get(), POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    signalfd_siginfo info;
    while (read(signals_.Get(), &info, sizeof info) == sizeof info) {
      const auto now = Clock::now();
      if (!first_.load()) {
        // Kept to tell a second signal from a repeat: one within kSameSignalMs of the first is
        // dropped.
        first = now;
        first_.store(true);
        if (onFirst_) onFirst_();
        Signal(stopped_.Get());
      } else if (now - first >= std::chrono::milliseconds(kSameSignalMs)) {
        std::fputs("\nframeload-cli: stopped at once\n", stderr);
        _exit(kInterrupted);
      }
    }
  }
}
