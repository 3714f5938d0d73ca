// StopOnTerminationSignals: while an instance lives, Ctrl-C (SIGINT) and SIGTERM do not end the
// process; each asks a stop source to stop instead, so a command that waits can end cleanly.
//
// Outside such a scope the signals keep their usual effect, so a command that never looks at its
// stop token still ends at once on Ctrl-C. The scope installs process-wide handlers: only one
// instance may live at a time (a second one throws std::logic_error). The destructor puts back the
// handling that was in place before. A signal arriving just as the scope ends may still act on
// `source`; nothing else is touched.
//
// Failures: the constructor throws a system Error when the handlers or the helper thread cannot
// be set up; nothing is left installed then.
#pragma once

#include <memory>
#include <stop_token>

namespace ravelind {

class StopOnTerminationSignals {
 public:
  explicit StopOnTerminationSignals(std::stop_source source);
  ~StopOnTerminationSignals();
  StopOnTerminationSignals(const StopOnTerminationSignals&) = delete;
  StopOnTerminationSignals& operator=(const StopOnTerminationSignals&) = delete;

 private:
  struct Watch;
  std::unique_ptr<Watch> watch_;
};

}  // namespace ravelind
