// Running a piece of a test in a child process: as a second process of the same user (to race
// another), or as an unprivileged user (permission bits do not stop root, and CI runs as root).
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <functional>

namespace ravelind::testing {

// The uid and gid of "nobody" on Debian; the child takes them when the test runs as root.
inline constexpr uid_t kUnprivilegedID = 65534;

// Starts `body` in a forked child whose exit status is its return value (an exception: 99). The
// child never returns into the test framework.
inline pid_t startChild(const std::function<int()>& body, bool unprivileged = false) {
  pid_t child = ::fork();
  if (child != 0) return child;
  int status = 98;
  if (unprivileged && ::geteuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kUnprivilegedID) != 0 || ::setuid(kUnprivilegedID) != 0) ::_exit(97);
  }
  try {
    status = body();
  } catch (...) {
    status = 99;
  }
  ::_exit(status);
}

// The child's exit status; -1 when it did not exit normally (killed by a signal).
inline int waitForChild(pid_t child) {
  int raw = 0;
  while (::waitpid(child, &raw, 0) < 0) {
  }
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
}

// Runs `body` without privileges: in a child as "nobody" when the test runs as root, otherwise in
// a child of the same (unprivileged) user. Returns its exit status.
inline int runUnprivileged(const std::function<int()>& body) { return waitForChild(startChild(body, true)); }

}  // namespace ravelind::testing
