/*
 * Turns simdjson elements into C++ values, or throws a DecodeFailure that says what was expected.
 * The failure starts near the bad value, gains path steps as the codecs and ObjectReader catch and
 * rethrow it, and ends in throwDecodingError, which makes it an Error. parseDocument supplies the
 * root element that the readers work from.
 */
#include "json/json_reader.h"

#include <cmath>
#include <limits>

#include "platform/error.h"

namespace ravelind {

// A dot is put only before a name, not before a bracket: "sessions" in front of "[0].errorCount"
// gives "sessions[0].errorCount".
void DecodeFailure::prependKey(std::string_view key) {
  if (path.empty() || path.front() == '[') {
    path = std::string(key) + path;
  } else {
    path = std::string(key) + "." + path;
  }
}

void DecodeFailure::prependIndex(std::size_t index) {
  std::string step = "[" + std::to_string(index) + "]";
  if (path.empty() || path.front() == '[') {
    path = step + path;
  } else {
    path = step + "." + path;
  }
}

void failDecoding(DecodingErrorKind kind, std::string message) { throw DecodeFailure{kind, std::move(message), {}}; }

void failTypeMismatch(std::string_view expected) {
  failDecoding(DecodingErrorKind::typeMismatch, "Expected to decode " + std::string(expected) + ".");
}

namespace {

// Called once a read has failed, to report null as a missing value and any other type as a
// mismatch.
[[noreturn]] void failNullOrMismatch(JsonElement e, std::string_view expected) {
  if (e.is_null()) {
    failDecoding(DecodingErrorKind::valueNotFound, "Expected " + std::string(expected) + " but found null instead.");
  }
  failTypeMismatch(expected);
}

}  // namespace

// The view points into the parser's document and is valid only as long as that is.
std::string_view readString(JsonElement e) {
  std::string_view s;
  if (e.get(s) != simdjson::SUCCESS) failNullOrMismatch(e, "String");
  return s;
}

std::int64_t readInteger(JsonElement e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      return e.get_int64().value_unsafe();
    // simdjson uses this type only for integers above the int64 maximum, so no range test is
    // needed.
    case simdjson::dom::element_type::UINT64:
      failDecoding(DecodingErrorKind::dataCorrupted, "Parsed JSON number does not fit in Int.");
    case simdjson::dom::element_type::DOUBLE: {
      // A number written with a fraction or exponent still passes if it is integral: 1e3 gives
      // 1000, while 2.5 is refused.
      double d = e.get_double().value_unsafe();
      // 2^63 is exactly representable; anything at or beyond it does not fit.
      if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        return static_cast<std::int64_t>(d);
      }
      failDecoding(DecodingErrorKind::dataCorrupted, "Parsed JSON number does not fit in Int.");
    }
    default:
      failNullOrMismatch(e, "Int");
  }
}

double readNumber(JsonElement e) {
  switch (e.type()) {
    case simdjson::dom::element_type::INT64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(e.get_int64().value_unsafe());
    case simdjson::dom::element_type::UINT64:
      return static_cast<double>(e.get_uint64().value_unsafe());
    case simdjson::dom::element_type::DOUBLE:
      return e.get_double().value_unsafe();
    default:
      failNullOrMismatch(e, "Double");
  }
}

bool readBoolean(JsonElement e) {
  bool b;
  if (e.get(b) != simdjson::SUCCESS) failNullOrMismatch(e, "Bool");
  return b;
}

simdjson::dom::object readObject(JsonElement e) {
  simdjson::dom::object o;
  if (e.get(o) != simdjson::SUCCESS) failNullOrMismatch(e, "Dictionary");
  return o;
}

simdjson::dom::array readArray(JsonElement e) {
  simdjson::dom::array a;
  if (e.get(a) != simdjson::SUCCESS) failNullOrMismatch(e, "Array");
  return a;
}

// Only a missing key fails here; a null passes and is left to the codec. The path is set to the
// key at once, because required calls this outside its try block. With duplicate keys, at_key
// returns the first match, whereas the map codec keeps the last.
JsonElement ObjectReader::requiredElement(std::string_view key) const {
  auto found = object_.at_key(key);
  if (found.error()) {
    DecodeFailure failure{DecodingErrorKind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".",
                          std::string(key)};
    throw failure;
  }
  return found.value();
}

void throwDecodingError(const DecodeFailure& failure) {
  std::string description = failure.message;
  if (!failure.path.empty()) description += " (at " + failure.path + ")";
  throw Error(kDecodingErrorDomain, static_cast<int>(failure.kind), std::move(description));
}

JsonElement parseDocument(simdjson::dom::parser& parser, std::string_view bytes) {
  JsonElement root;
  // The true lets simdjson copy the input into a padded buffer, so callers need not pad bytes. The
  // root refers to memory in parser, which must outlive it and not parse again meanwhile.
  auto error = parser.parse(bytes.data(), bytes.size(), true).get(root);
  if (error != simdjson::SUCCESS) {
    failDecoding(DecodingErrorKind::dataCorrupted,
                 std::string("The given data was not valid JSON: ") + simdjson::error_message(error));
  }
  return root;
}

}  // namespace ravelind
