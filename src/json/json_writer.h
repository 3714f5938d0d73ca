// Streaming writer for the record JSON form: compact, keys in `jsonKeyLess` order, "/" written as
// "\/", strings always valid UTF-8 (broken sequences become U+FFFD), no nulls.
//
// The writer appends to a string the caller owns; with a piece handler, the caller may take the
// text written so far at the seams of the outer levels, so a large document is never held whole. Callers write the
// fields of a record in sorted key order; a debug build asserts that they did. A number that is not finite cannot be
// written: `number` throws an encoding Error (domain "RavelindCollector.EncodingError") and the caller discards the
// partial output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

  // Called between two members of the outer `maxDepth` levels (the top value's members, and the
  // members of the lists and maps directly in it, for 2) once the output holds `minBytes` or more.
  // The handler may take the text (and clear `out`), or leave it to grow; the writer goes on
  // appending to `out` either way. It may throw; the writer is then unusable.
  using PieceHandler = std::function<void(std::string& out)>;
  void setPieceHandler(PieceHandler handler, std::size_t minBytes, std::size_t maxDepth = 2) {
    pieceHandler_ = std::move(handler);
    pieceMinBytes_ = minBytes;
    pieceDepth_ = maxDepth;
  }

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
  PieceHandler pieceHandler_;
  std::size_t pieceMinBytes_ = 0;
  std::size_t pieceDepth_ = 0;
  std::vector<Level> levels_;
  bool afterKey_ = false;
};

// Appends `value` as a JSON string literal with the record escaping rules.
void appendJsonString(std::string& out, std::string_view value);

}  // namespace ravelind
