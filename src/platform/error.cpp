/*
 * Builds the Error values that carry an operating-system failure as domain, code and text.
 */
#include "platform/error.h"

#include <system_error>
#include <utility>

namespace ravelind {

Error::Error(std::string domain, std::int64_t code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

Error systemError(int errnum, std::string_view context) {
  const std::error_category& category = std::system_category();
  std::string description;
  if (!context.empty()) {
    description.append(context);
    description.append(": ");
  }
  // With the context "Locking a" and ENOENT the description reads like "Locking a: No such file or
  // directory"; without context it is the system's text alone.
  description.append(category.message(errnum));
  return Error(category.name(), errnum, std::move(description));
}

}  // namespace ravelind
