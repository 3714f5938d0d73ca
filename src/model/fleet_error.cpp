/*
 * Builds the program's own errors from a case and a carried text. Each factory picks the case, and
 * the private constructor has `describe` turn both into the message for the base class.
 */
#include "model/fleet_error.h"

#include <utility>

#include "model/localization.h"

namespace ravelind {
namespace {

std::string describe(FleetError::Case kase, const std::string& carried) {
  switch (kase) {
    case FleetError::Case::notImplemented:
      // The feature name is not a sentence of ours, so this text is never translated.
      return carried + " is not available yet.";
    case FleetError::Case::notAuthenticated:
      return localized("Sign in to iCloud to sync your computers.");
    // For the remaining cases the carried text is itself the message and serves as the lookup key.
    default:
      return localized(carried);
  }
}

}  // namespace

// The base is initialised first, so `describe` reads `carried` before the last initialiser moves
// it away. notImplemented("Export") gets code 1 and the message "Export is not available yet."
FleetError::FleetError(Case kase, std::string carried)
    : Error(kDomain, static_cast<int>(kase), describe(kase, carried)), case_(kase), carried_(std::move(carried)) {}

FleetError FleetError::network(std::string message) { return {Case::network, std::move(message)}; }
FleetError FleetError::notImplemented(std::string feature) { return {Case::notImplemented, std::move(feature)}; }
FleetError FleetError::invalidPairing(std::string message) { return {Case::invalidPairing, std::move(message)}; }
FleetError FleetError::configuration(std::string message) { return {Case::configuration, std::move(message)}; }
FleetError FleetError::invalidData(std::string message) { return {Case::invalidData, std::move(message)}; }
FleetError FleetError::notAuthenticated() { return {Case::notAuthenticated, {}}; }

}  // namespace ravelind
