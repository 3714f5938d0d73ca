// The real executable as a process the test talks to while it runs: its standard output read
// through a pipe as it comes, its standard error kept in a file, signals sent to it. Every wait is
// bounded, so a program that hangs fails the test instead of stopping the suite.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

extern char** environ;

namespace ravelind::testing {

inline constexpr std::chrono::seconds kProgramPatience{60};

enum class OutputTo { pipe, terminal };

class RunningProgram {
 public:
  // Starts ravelind-sync with `arguments`; `environment` entries ("NAME=value") override the test's
  // own. Standard output goes to a pipe, or to a pseudo-terminal in raw mode (so line ends arrive
  // as written).
  RunningProgram(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                 OutputTo output = OutputTo::pipe) {
    const char* program = std::getenv("RAVELIND_SYNC");
    std::string executable = program != nullptr ? program : std::string(RAVELIND_BINARY_DIR) + "/ravelind-sync";
    int out[2];
    if (output == OutputTo::pipe) {
      if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    } else {
      termios raw{};
      ::cfmakeraw(&raw);
      if (::openpty(&out[0], &out[1], nullptr, &raw, nullptr) != 0) throw std::runtime_error("openpty");
      ::fcntl(out[0], F_SETFD, FD_CLOEXEC);
      ::fcntl(out[1], F_SETFD, FD_CLOEXEC);
    }
    outRead_ = out[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string errPath = (scratch_.path() / "err").string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv{executable};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<std::string> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string assignment = *entry;
      std::string name = assignment.substr(0, assignment.find('='));
      bool overridden = false;
      for (const auto& own : environment) overridden = overridden || own.substr(0, own.find('=')) == name;
      if (!overridden) envp.push_back(assignment);
    }
    envp.insert(envp.end(), environment.begin(), environment.end());
    std::vector<char*> rawArgv, rawEnvp;
    for (auto& a : argv) rawArgv.push_back(a.data());
    rawArgv.push_back(nullptr);
    for (auto& e : envp) rawEnvp.push_back(e.data());
    rawEnvp.push_back(nullptr);
    int spawned = ::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, rawArgv.data(), rawEnvp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("posix_spawn failed");
  }
  ~RunningProgram() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int ignored = 0;
      ::waitpid(pid_, &ignored, 0);
    }
    ::close(outRead_);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  // Standard output so far, reading until it holds `lines` line ends, the stream ends or patience
  // runs out.
  std::string readLines(std::size_t lines) {
    auto deadline = std::chrono::steady_clock::now() + kProgramPatience;
    while (countLines() < lines && !outEnded_ && std::chrono::steady_clock::now() < deadline) readSome(250);
    return out_;
  }
  // Waits for the exit (patience bounded; then the process is killed) and reads the rest of the
  // output. Returns the exit status, -1 when it did not exit by itself.
  int finish() {
    auto deadline = std::chrono::steady_clock::now() + kProgramPatience;
    int raw = 0;
    while (::waitpid(pid_, &raw, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "ravelind-sync did not end";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        exited_ = true;
        return -1;
      }
      readSome(20);
    }
    exited_ = true;
    while (!outEnded_) readSome(1000);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  void signal(int number) const { ::kill(pid_, number); }
  const std::string& out() const { return out_; }
  std::string err() const { return readFile(scratch_.path() / "err"); }

 private:
  std::size_t countLines() const {
    std::size_t n = 0;
    for (char c : out_) n += c == '\n' ? 1 : 0;
    return n;
  }
  void readSome(int waitMs) {
    pollfd ready{outRead_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) <= 0) return;
    char buffer[4096];
    ssize_t n = ::read(outRead_, buffer, sizeof buffer);
    if (n > 0)
      out_.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      outEnded_ = true;
  }

  TempDir scratch_;
  pid_t pid_ = -1;
  int outRead_ = -1;
  bool exited_ = false;
  bool outEnded_ = false;
  std::string out_;
};

}  // namespace ravelind::testing
