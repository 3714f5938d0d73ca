// Strict reading of record JSON over simdjson's DOM.
//
// Decoding either yields a complete value or throws one Error in the domain
// "RavelindCollector.DecodingError" (codes: 0 type mismatch, 1 value missing (null), 2 key missing,
// 3 data corrupted). There is no partial result. Unknown keys are ignored; an optional field may be
// missing or null; every other field must be present with the right JSON type. The description
// names the failing field's path, e.g. "No value for key \"errorCount\". (at sessions[0])".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <simdjson.h>

namespace ravelind {

template <class T>
struct JsonCodec;  // specialised per type: static T decode(JsonElement)

using JsonElement = simdjson::dom::element;

enum class DecodingErrorKind { typeMismatch = 0, valueNotFound = 1, keyNotFound = 2, dataCorrupted = 3 };
inline constexpr const char* kDecodingErrorDomain = "RavelindCollector.DecodingError";

// Thrown while decoding; carries the path from the failing value up to the document root.
struct DecodeFailure {
  DecodingErrorKind kind;
  std::string message;
  std::string path;  // "sessions[0].errorCount", filled while the failure travels up
  void prependKey(std::string_view key);
  void prependIndex(std::size_t index);
};

[[noreturn]] void failDecoding(DecodingErrorKind kind, std::string message);
[[noreturn]] void failTypeMismatch(std::string_view expected);

// Primitive readers with the record rules (an integer may be written as an integral number).
std::string_view readString(JsonElement e);
std::int64_t readInteger(JsonElement e);
double readNumber(JsonElement e);
bool readBoolean(JsonElement e);
simdjson::dom::object readObject(JsonElement e);
simdjson::dom::array readArray(JsonElement e);

// Field access on one JSON object. Holds a view into the parsed document, which must outlive it.
class ObjectReader {
 public:
  explicit ObjectReader(JsonElement element) : object_(readObject(element)) {}

  template <class T>
  T required(std::string_view key) const {
    JsonElement e = requiredElement(key);
    try {
      return JsonCodec<T>::decode(e);
    } catch (DecodeFailure& failure) {
      failure.prependKey(key);
      throw;
    }
  }

  template <class T>
  std::optional<T> optional(std::string_view key) const {
    auto found = object_.at_key(key);
    if (found.error() || found.value().is_null()) return std::nullopt;
    try {
      return JsonCodec<T>::decode(found.value());
    } catch (DecodeFailure& failure) {
      failure.prependKey(key);
      throw;
    }
  }

  simdjson::dom::object object() const { return object_; }

 private:
  JsonElement requiredElement(std::string_view key) const;
  simdjson::dom::object object_;
};

// Parses `bytes` and decodes the root as T; every failure becomes a decoding Error.
template <class T>
T decodeJson(std::string_view bytes);

// Implementation detail of decodeJson: parses into the parser and converts failures.
[[noreturn]] void throwDecodingError(const DecodeFailure& failure);
JsonElement parseDocument(simdjson::dom::parser& parser, std::string_view bytes);

template <class T>
T decodeJson(std::string_view bytes) {
  simdjson::dom::parser parser;
  try {
    return JsonCodec<T>::decode(parseDocument(parser, bytes));
  } catch (const DecodeFailure& failure) {
    throwDecodingError(failure);
  }
}

}  // namespace ravelind
