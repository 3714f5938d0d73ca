// Running a piece of a test in a child process: as a second process of the same user (to race
// another), or as an unprivileged user (permission bits do not stop root, and CI runs as root).
#pragma once

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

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

// Gives a test's folder to the unprivileged user when the test runs as root, so that a body run
// by runTestBodyUnprivileged can work in it; the test (root) can still remove it afterwards.
inline void handToUnprivileged(const std::filesystem::path& folder) {
  if (::geteuid() != 0) return;
  (void)::chown(folder.c_str(), kUnprivilegedID, kUnprivilegedID);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    (void)::lchown(entry.path().c_str(), kUnprivilegedID, kUnprivilegedID);
  }
}

// Runs a test's checks without privileges (see runUnprivileged) and fails the test when any of
// them failed in the child; the child prints its failures as usual.
inline void runTestBodyUnprivileged(const std::function<void()>& body) {
  int status = runUnprivileged([&] {
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(status, 0) << "the unprivileged part failed (its messages are above)";
}

}  // namespace ravelind::testing
