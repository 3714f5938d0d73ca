/*
 * Hands out a sink that forwards to report, which drops repeated causes.
 */
#include "frontends/diagnostic_lines.h"

#include "frontends/line_text.h"
#include "platform/console.h"

namespace ravelind {

DiagnosticSink DiagnosticLines::sink() {
  return [this](std::string_view cause, const std::string& line) { report(cause, line); };
}

void DiagnosticLines::report(std::string_view cause, const std::string& line) {
  std::lock_guard lock(mutex_);
  if (!printed_.emplace(cause).second) return;
  static const bool terminal = console::errorIsTerminal();
  // The clearing sequence stays outside lineText, which would turn its control characters into
  // visible escapes.
  console::writeError((terminal ? "\r\033[K" : "") + lineText(line) + "\n");
}

}  // namespace ravelind
