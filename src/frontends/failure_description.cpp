/*
 * Chooses the message by the exception's dynamic type, so callers can catch std::exception and
 * still get an Error's description.
 */
#include "frontends/failure_description.h"

#include <new>

#include "platform/error.h"

namespace ravelind {

std::string failureDescription(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return error->description();
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) return "Out of memory.";
  return failure.what();
}

}  // namespace ravelind
