// FleetError: the program's own failures, each with a user-facing message.
//
// Domain "RavelindCollector.FleetError"; the code is the case's number below. Construct through
// the named factories; the carried text is kept as given and localised only when described.
#pragma once

#include <string>

#include "platform/error.h"

namespace ravelind {

class FleetError : public Error {
 public:
  enum class Case {
    network = 0,
    notImplemented = 1,
    invalidPairing = 2,
    configuration = 3,
    invalidData = 4,
    notAuthenticated = 5
  };

  static constexpr const char* kDomain = "RavelindCollector.FleetError";

  static FleetError network(std::string message);
  static FleetError notImplemented(std::string feature);
  static FleetError invalidPairing(std::string message);
  static FleetError configuration(std::string message);
  static FleetError invalidData(std::string message);
  static FleetError notAuthenticated();

  Case kase() const noexcept { return case_; }
  // The message or feature name the case carries; empty for notAuthenticated.
  const std::string& carried() const noexcept { return carried_; }

  friend bool operator==(const FleetError& a, const FleetError& b) {
    return a.case_ == b.case_ && a.carried_ == b.carried_;
  }

 private:
  FleetError(Case kase, std::string carried);
  Case case_;
  std::string carried_;
};

}  // namespace ravelind
