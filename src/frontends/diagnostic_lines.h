// DiagnosticLines: the command line's side of the collector's diagnostics (collect/diagnostics.h).
//
// Each cause is printed once per process, as one line on standard error, never on the output a
// script reads: a `run` that meets the same unreadable file every cycle says so once. On a
// terminal the line first clears a progress line that may be showing. Thread-safe; writing never
// fails the caller.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "collect/diagnostics.h"

namespace ravelind {

class DiagnosticLines {
 public:
  // A sink for LocalHarnessCollector::setDiagnostics; it refers to this object, which must outlive it.
  [[nodiscard]] DiagnosticSink sink();

  void report(std::string_view cause, const std::string& line);

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> printed_;
};

}  // namespace ravelind
