// JSON codecs for the value types records are made of: strings, integers, numbers, flags, dates,
// named enumerations, lists, string-keyed maps and sets of strings. Records add their own
// `JsonCodec` specialisations next to their definitions.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "json/date.h"
#include "json/enum_names.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "json/key_order.h"

namespace ravelind {

template <>
struct JsonCodec<std::string> {
  static void encode(JsonWriter& w, const std::string& v) { w.string(v); }
  // Copies the text, because readString returns a view into simdjson's parsed document, which the
  // decoded value may outlive.
  static std::string decode(JsonElement e) { return std::string(readString(e)); }
};

template <>
struct JsonCodec<std::int64_t> {
  static void encode(JsonWriter& w, std::int64_t v) { w.integer(v); }
  static std::int64_t decode(JsonElement e) { return readInteger(e); }
};

template <>
struct JsonCodec<double> {
  static void encode(JsonWriter& w, double v) { w.number(v); }
  static double decode(JsonElement e) { return readNumber(e); }
};

template <>
struct JsonCodec<bool> {
  static void encode(JsonWriter& w, bool v) { w.boolean(v); }
  static bool decode(JsonElement e) { return readBoolean(e); }
};

template <>
struct JsonCodec<Date> {
  // Fractions of a second are dropped here, so 09:30:05.7 is read back as 09:30:05.
  static void encode(JsonWriter& w, Date v) { w.date(v); }
  static Date decode(JsonElement e) {
    std::string_view text = readString(e);
    auto date = parseRecordDate(text);
    if (!date) failDecoding(DecodingErrorKind::dataCorrupted, "Expected date string to be ISO8601-formatted.");
    return *date;
  }
};

// Chosen for a type with an EnumNames specialisation. An unknown name fails the decoding instead
// of falling back to a default.
template <NamedEnum E>
struct JsonCodec<E> {
  static void encode(JsonWriter& w, E v) { w.string(rawValue(v)); }
  static E decode(JsonElement e) {
    std::string_view raw = readString(e);
    auto value = enumFromRaw<E>(raw);
    if (!value) {
      failDecoding(DecodingErrorKind::dataCorrupted,
                   "Cannot initialize the enumeration from invalid value \"" + std::string(raw) + "\".");
    }
    return *value;
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static void encode(JsonWriter& w, const std::vector<T>& list) {
    w.beginArray();
    for (const T& item : list) w.value(item);
    w.endArray();
  }
  static std::vector<T> decode(JsonElement e) {
    simdjson::dom::array array = readArray(e);
    std::vector<T> list;
    // simdjson caps this count at 0xFFFFFF, which does no harm because it only sizes the
    // reservation.
    list.reserve(array.size());
    std::size_t index = 0;
    for (JsonElement item : array) {
      try {
        list.push_back(JsonCodec<T>::decode(item));
      } catch (DecodeFailure& failure) {
        // Changes the caught object itself, and the bare throw sends that same object on, so each
        // enclosing level adds its step in front. If errorCount fails in the second item, the path
        // becomes "[1].errorCount".
        failure.prependIndex(index);
        throw;
      }
      // Reached only after a success, so index still names the failing item in the handler.
      ++index;
    }
    return list;
  }
};

template <class T>
struct JsonCodec<JsonMap<T>> {
  static void encode(JsonWriter& w, const JsonMap<T>& map) {
    w.beginObject();
    // The map's iteration order must agree with jsonKeyLess, or the writer's debug assertion
    // fails. The writer also keeps a view of the last key, which stays valid because the map is
    // not changed meanwhile.
    for (const auto& [key, item] : map) w.field(key, item);
    w.endObject();
  }
  static JsonMap<T> decode(JsonElement e) {
    JsonMap<T> map;
    for (auto [key, item] : readObject(e)) {
      try {
        // A repeated key replaces the earlier value: {"a":1,"a":2} gives a = 2.
        map.insert_or_assign(std::string(key), JsonCodec<T>::decode(item));
      } catch (DecodeFailure& failure) {
        failure.prependKey(key);
        throw;
      }
    }
    return map;
  }
};

template <>
struct JsonCodec<std::set<std::string>> {
  static void encode(JsonWriter& w, const std::set<std::string>& set) {
    w.beginArray();
    for (const std::string& item : set) w.string(item);
    w.endArray();
  }
  static std::set<std::string> decode(JsonElement e) {
    // Going through the list codec gives failures an index in their path. Duplicates then merge
    // and the order becomes the set's: ["b","a","b"] is written back as ["a","b"].
    auto list = JsonCodec<std::vector<std::string>>::decode(e);
    return {list.begin(), list.end()};
  }
};

// Encodes any value with a codec into a new string; an encoding failure is thrown as an Error.
template <class T>
std::string encodeJson(const T& value) {
  std::string out;
  // The writer holds a reference to out, and no piece handler is set, so the whole text gathers
  // there. If encoding throws, the partial text is dropped with it.
  JsonWriter writer(out);
  writer.value(value);
  return out;
}

}  // namespace ravelind
