#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <thread>

#include "platform/error.h"
#include "platform/file_descriptor.h"
#include "platform/stop_signals.h"

namespace ravelind {
namespace {

constexpr char kSignalled = 's';
constexpr char kFinished = 'f';
constexpr std::array<int, 2> kSignals{SIGINT, SIGTERM};

// One pipe for the process's life: a signal handler may still be writing to it while a scope
// ends, so it is never closed (a closed descriptor's number could be reused by then).
int wakeRead = -1;
int wakeWrite = -1;
std::atomic<bool> active{false};

void onSignal(int) {
  int saved = errno;
  // Non-blocking: with the pipe full a stop has already been asked for.
  (void)!::write(wakeWrite, &kSignalled, 1);
  errno = saved;
}

void openWakePipe() {
  if (wakeRead >= 0) return;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw systemError(errno, "Watching for termination signals");
  FileDescriptor readEnd(fds[0]);
  FileDescriptor writeEnd(fds[1]);
  int flags = ::fcntl(writeEnd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(writeEnd.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    throw systemError(errno, "Watching for termination signals");
  }
  wakeRead = readEnd.release();
  wakeWrite = writeEnd.release();
}

// Empties the pipe of bytes a previous scope left (a late signal, its own finish byte).
void drainWakePipe() {
  int flags = ::fcntl(wakeRead, F_GETFL);
  if (flags < 0) return;
  (void)::fcntl(wakeRead, F_SETFL, flags | O_NONBLOCK);
  char buffer[64];
  while (::read(wakeRead, buffer, sizeof buffer) > 0) {
  }
  (void)::fcntl(wakeRead, F_SETFL, flags);
}

}  // namespace

struct StopOnTerminationSignals::Watch {
  std::array<struct sigaction, kSignals.size()> previous{};
  std::jthread watcher;
};

StopOnTerminationSignals::StopOnTerminationSignals(std::stop_source source) {
  if (active.exchange(true)) throw std::logic_error("StopOnTerminationSignals is already active");
  try {
    openWakePipe();
    drainWakePipe();
    watch_ = std::make_unique<Watch>();
    // The watcher requests the stop: a stop source's callbacks may lock, which a handler must not.
    watch_->watcher = std::jthread([source]() mutable {
      for (;;) {
        char byte = 0;
        ssize_t n = ::read(wakeRead, &byte, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || byte == kFinished) return;
        source.request_stop();
      }
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      if (::sigaction(kSignals[i], &action, &watch_->previous[i]) != 0) {
        int error = errno;
        for (std::size_t j = 0; j < i; ++j) ::sigaction(kSignals[j], &watch_->previous[j], nullptr);
        throw systemError(error, "Watching for termination signals");
      }
    }
  } catch (...) {
    if (watch_ && watch_->watcher.joinable()) {
      (void)!::write(wakeWrite, &kFinished, 1);
      watch_->watcher.join();
    }
    active = false;
    throw;
  }
}

StopOnTerminationSignals::~StopOnTerminationSignals() {
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &watch_->previous[i], nullptr);
  // The pipe is non-blocking for writers; if it is full of signal bytes the watcher is busy reading
  // them and this byte is retried until it fits.
  while (::write(wakeWrite, &kFinished, 1) != 1 && (errno == EAGAIN || errno == EINTR)) std::this_thread::yield();
  watch_->watcher.join();
  active = false;
}

}  // namespace ravelind
