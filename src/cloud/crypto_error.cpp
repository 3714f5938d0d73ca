/*
 * Builds OpenSSL-domain Errors, either from the calling thread's error queue or from a library and
 * reason the caller names.
 */
#include "cloud/crypto_error.h"

#include <openssl/err.h>

#include <array>
#include <string>
#include <utility>

namespace ravelind {
namespace {

Error fromCode(std::string_view operation, unsigned long code) {
  std::string description(operation);
  if (const char* reason = ERR_reason_error_string(code)) {
    description += ": ";
    description += reason;
  } else {
    // Without a reason text, OpenSSL's generic rendering of the code is used, cut to fit the
    // buffer.
    std::array<char, 256> text{};
    ERR_error_string_n(code, text.data(), text.size());
    description += ": ";
    description += text.data();
  }
  return Error(std::string(kOpenSslErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

}  // namespace

Error openSslError(std::string_view operation) {
  // Takes the oldest entry; the rest are dropped so they cannot colour a later report.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  // With nothing queued, "SHA-256" becomes "SHA-256 failed", code 0.
  if (code == 0) return Error(std::string(kOpenSslErrorDomain), 0, std::string(operation) + " failed");
  return fromCode(operation, code);
}

Error openSslError(std::string_view operation, int library, int reason) {
  return fromCode(operation, ERR_PACK(library, 0, reason));
}

void clearOpenSslErrors() noexcept { ERR_clear_error(); }

}  // namespace ravelind
