// The user-facing description of a failure caught as a std::exception: an Error's description,
// "Out of memory." for std::bad_alloc, otherwise the exception's own text. For the places that
// show a failure as one message (the sync loop's report, the tray app's failed step).
#pragma once

#include <exception>
#include <string>

namespace ravelind {

[[nodiscard]] std::string failureDescription(const std::exception& failure);

}  // namespace ravelind
