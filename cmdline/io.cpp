#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "cmdline/cmdline.hpp"
#include "common/fd.hpp"

namespace ostrel::cmdline {
namespace {

// A reader that went away must not kill the process before the fatal line is
// written, and child processes must not inherit an ignored SIGPIPE, so the
// signal is blocked only around the write and a SIGPIPE it raised is taken
// back before the mask is restored.
void WriteScreen(int fd, std::string_view data) {
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t old;
  const bool blocked = pthread_sigmask(SIG_BLOCK, &pipeSet, &old) == 0;
  sigset_t pending;
  sigemptyset(&pending);
  const bool wasPending = blocked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;

  const bool broken = WriteAll(fd, data) == EPIPE;

  if (blocked) {
    if (broken && !wasPending) {
      const timespec zero{};
      while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
}

}  // namespace

const Io& StandardIo() {
  static const Io io{
      .out = [](std::string_view s) { WriteScreen(STDOUT_FILENO, s); },
      .err = [](std::string_view s) { WriteScreen(STDERR_FILENO, s); },
      .exit =
          [](int status) {
            std::fflush(stdout);
            ::_exit(status);
          },
  };
  return io;
}

}  // namespace ostrel::cmdline
