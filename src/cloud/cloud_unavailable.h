// CloudUnavailable: the cloud could not be reached or asked to be left alone for a while.
//
// It is FleetError network with the message kCloudUnavailableMessage (so it reads and compares like
// every other "temporarily unavailable" failure), and keeps the wait the service named, when it
// named one. The `run` loop waits at least that long before its next cycle. Thrown by value and
// rethrown with `throw;`, so the wait survives on its way up; a copy into a plain Error loses it.
#pragma once

#include <chrono>
#include <exception>
#include <optional>

#include "model/fleet_error.h"

namespace ravelind {

inline constexpr const char* kCloudUnavailableMessage = "iCloud is temporarily unavailable. Try again when connected.";

class CloudUnavailable : public FleetError {
 public:
  explicit CloudUnavailable(std::optional<std::chrono::seconds> retryAfter = std::nullopt)
      : FleetError(FleetError::network(kCloudUnavailableMessage)), retryAfter_(retryAfter) {}

  [[nodiscard]] std::optional<std::chrono::seconds> retryAfter() const noexcept { return retryAfter_; }

 private:
  std::optional<std::chrono::seconds> retryAfter_;
};

// The wait `failure` asks for: its retryAfter when it is a CloudUnavailable that named one.
[[nodiscard]] inline std::optional<std::chrono::seconds> retryAfterOf(const std::exception& failure) {
  const auto* unavailable = dynamic_cast<const CloudUnavailable*>(&failure);
  return unavailable != nullptr ? unavailable->retryAfter() : std::nullopt;
}

}  // namespace ravelind
