// Diagnostics: how the collector tells the front end about failures it recovered from by giving
// no answer: a log file that disappeared or cannot be read, a database or an index that does not
// decode, a usage history that had to be repaired. The mirror still counts unreadable files per
// harness; this says which file and why, for the person at this computer.
//
// A report names its cause, a short fixed key (the kDiagnostic… constants), and carries one line
// for the user that never holds file contents or secrets. The collector calls the sink on the
// collecting thread, at most once per cause and collection, and never when nothing went wrong.
// Reporting never changes what a collection returns. The front end decides what to show: the
// command line prints each cause once per process (frontends/diagnostic_lines.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ravelind {

using DiagnosticSink = std::function<void(std::string_view cause, const std::string& line)>;

inline constexpr std::string_view kDiagnosticLogFiles = "log-files";
inline constexpr std::string_view kDiagnosticDatabase = "session-database";
inline constexpr std::string_view kDiagnosticDeepSeek = "deepseek-harness";
inline constexpr std::string_view kDiagnosticCodexTitles = "codex-titles";
inline constexpr std::string_view kDiagnosticCodexLogin = "codex-login";
inline constexpr std::string_view kDiagnosticUsageHistory = "usage-history";

}  // namespace ravelind
