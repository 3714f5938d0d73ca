/*
 * Raises the decoder's failures as `Error` values that share the LZFSE domain and differ in code,
 * so a caller can tell malformed, cut-short and oversized streams apart without parsing the
 * message.
 */
#include <string>

#include "compress/lzfse.h"
#include "compress/lzfse_format.h"
#include "platform/error.h"

namespace ravelind::lzfse {

// `detail` is a fragment without a final period; the sentence around it is built here.
void throwInvalid(std::string_view detail) {
  throw Error(kLzfseErrorDomain, static_cast<std::int64_t>(LzfseErrorCode::invalid),
              "Invalid LZFSE stream: " + std::string(detail) + ".");
}

void throwTruncated(std::string_view detail) {
  throw Error(kLzfseErrorDomain, static_cast<std::int64_t>(LzfseErrorCode::truncated),
              "Truncated LZFSE stream: " + std::string(detail) + ".");
}

void throwOutputTooLarge(std::size_t limit) {
  throw Error(kLzfseErrorDomain, static_cast<std::int64_t>(LzfseErrorCode::outputTooLarge),
              "LZFSE stream decodes to more than " + std::to_string(limit) + " bytes.");
}

}  // namespace ravelind::lzfse
