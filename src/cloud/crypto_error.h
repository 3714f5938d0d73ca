// OpenSSL failures as `ravelind::Error`, in one domain of their own.
//
// The code is OpenSSL's packed error code (library and reason, as ERR_get_error returns it) and the
// description names the operation that failed followed by the library's reason text, so an error
// line reads "OpenSSL [<code>]: P-256 public key: point is not on curve". Descriptions never carry
// the bytes that were being processed: callers pass fixed operation names only.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace ravelind {

inline constexpr std::string_view kOpenSslErrorDomain = "OpenSSL";

// The oldest error on this thread's OpenSSL error queue, which is the root cause of the failure
// (later entries only say which outer call gave up); the queue is emptied. When the library failed
// without queueing anything, the code is 0 and the description says only that `operation` failed.
[[nodiscard]] Error openSslError(std::string_view operation);

// A failure that OpenSSL reports through a return value alone, or one caught by a check made
// before calling it: an error with the library's own code for it (e.g. ERR_LIB_EC,
// EC_R_INVALID_ENCODING), so it reads the same as the ones the library raises itself.
[[nodiscard]] Error openSslError(std::string_view operation, int library, int reason);

// Forgets errors left on this thread's queue by earlier, unrelated calls, so that a later
// `openSslError(operation)` reports the cause of this operation's failure and not an old one.
void clearOpenSslErrors() noexcept;

}  // namespace ravelind
