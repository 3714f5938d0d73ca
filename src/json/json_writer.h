// Streaming writer for the record JSON form: compact, keys in `jsonKeyLess` order, "/" written as
// "\/", strings always valid UTF-8 (broken sequences become U+FFFD), no nulls.
//
// The writer appends to a string the caller owns. Callers write the fields of a record in sorted
// key order; a debug build asserts that they did. A number that is not finite cannot be written:
// `number` throws an encoding Error (domain "RavelindCollector.EncodingError") and the caller
// discards the partial output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/date.h"

namespace ravelind {

template <class T>
struct JsonCodec;  // specialised per type: static void encode(JsonWriter&, const T&)

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);

  void string(std::string_view value);
  void integer(std::int64_t value);
  void number(double value);
  void boolean(bool value);
  void date(Date value);

  template <class T>
  void value(const T& v) {
    JsonCodec<T>::encode(*this, v);
  }
  template <class T>
  void field(std::string_view name, const T& v) {
    key(name);
    value(v);
  }
  // Absent optionals are left out: the key is not written at all.
  template <class T>
  void field(std::string_view name, const std::optional<T>& v) {
    if (v) field(name, *v);
  }

 private:
  void separate();

  struct Level {
    bool empty = true;
    std::string_view lastKey;
  };
  std::string& out_;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Appends `value` as a JSON string literal with the record escaping rules.
void appendJsonString(std::string& out, std::string_view value);

}  // namespace ravelind
