/*
 * Looks up keys in simdjson objects and turns a failed lookup or type conversion into an empty
 * optional, an empty object or zero. The numeric readers test the element's JSON type first, which
 * is what allows their unchecked reads.
 */
#include "ingest/line_fields.h"

#include <cmath>

namespace ravelind::line {

std::optional<Element> field(Object object, std::string_view key) {
  Element value;
  // JSON null is still an element, so a key holding null yields a value here, and has() reports it
  // as present.
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<std::string_view> string(Object object, std::string_view key) {
  std::string_view value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<bool> boolean(Object object, std::string_view key) {
  bool value;
  if (object.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

std::optional<Object> object(Object parent, std::string_view key) {
  Object value;
  if (parent.at_key(key).get(value) != simdjson::SUCCESS) return std::nullopt;
  return value;
}

Object objectOrEmpty(Object parent, std::string_view key) {
  static const simdjson::padded_string kEmpty("{}", 2);
  thread_local simdjson::dom::parser emptyParser;
  // The empty object points into emptyParser's document, so that parser must live as long and
  // never parse anything else.
  thread_local Object empty = emptyParser.parse(kEmpty).get_object().value_unsafe();
  auto value = object(parent, key);
  return value ? *value : empty;
}

bool has(Object object, std::string_view key) { return object.at_key(key).error() == simdjson::SUCCESS; }

std::optional<double> number(Object object, std::string_view key) {
  auto value = field(object, key);
  // Integers pass as well as doubles; get_double converts them.
  if (!value || !value->is_number()) return std::nullopt;
  return value->get_double().value_unsafe();
}

std::int64_t tokenCount(std::optional<Element> value) {
  if (!value) return 0;
  switch (value->type()) {
    case simdjson::dom::element_type::INT64: {
      std::int64_t v = value->get_int64().value_unsafe();
      return v < 0 ? 0 : (v > kMaxTokenCount ? kMaxTokenCount : v);
    }
    case simdjson::dom::element_type::UINT64:
      return kMaxTokenCount;  // only values above 2^63 land here
    case simdjson::dom::element_type::DOUBLE: {
      double v = std::trunc(value->get_double().value_unsafe());
      // Fractions are already cut, so 0.9 and -3.5 both end here as 0.
      if (!(v > 0)) return 0;
      // Compared before the cast, since converting a double beyond the int64 range is undefined:
      // 1e30 gives 10^12.
      return v >= static_cast<double>(kMaxTokenCount) ? kMaxTokenCount : static_cast<std::int64_t>(v);
    }
    case simdjson::dom::element_type::BOOL:
      return value->get_bool().value_unsafe() ? 1 : 0;
    default:
      return 0;
  }
}

}  // namespace ravelind::line
