// The one exception type of the program and the place that maps errno to it.
//
// Every failure is an `Error`: a domain naming where it comes from, a numeric code within that
// domain and a description for the user. `FleetError` (model/fleet_error.h) is the program's own
// kind; errors of the operating system keep their own domain and code (see `systemError`), and
// decoders, SQLite and OpenSSL each use one domain of their own. Only the command-line runtime turns
// an Error into text ("<domain> [<code>]: <description>").
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace ravelind {

class Error : public std::exception {
 public:
  Error(std::string domain, std::int64_t code, std::string description);

  const std::string& domain() const noexcept { return domain_; }
  std::int64_t code() const noexcept { return code_; }
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  friend bool operator==(const Error& a, const Error& b) {
    return a.domain_ == b.domain_ && a.code_ == b.code_ && a.description_ == b.description_;
  }

 private:
  std::string domain_;
  std::int64_t code_;
  std::string description_;
};

// An errno-based failure: domain "system" (std::system_category), code = errno, description =
// the system's text for it, preceded by `context` (usually the operation and the path) when given.
[[nodiscard]] Error systemError(int errnum, std::string_view context = {});

// Thrown when a task was asked to stop. It is not a failure: the runtime ends such a command with
// status 0 and prints nothing.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "cancelled"; }
};

}  // namespace ravelind
