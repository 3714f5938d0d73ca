#include "json/json_writer.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json/key_order.h"
#include "json/utf8_text.h"
#include "platform/error.h"

namespace ravelind {
namespace {

bool needsEscape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == '/'; }

#if defined(__SSE2__)
// A signed comparison with 0x20 also catches every byte from 0x80 up, which reads as negative.
bool hasSpecialByte(__m128i v) {
  __m128i special =
      _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')), _mm_cmpeq_epi8(v, _mm_set1_epi8('/'))));
  return _mm_movemask_epi8(special) != 0;
}
#endif

// Whether any of the eight bytes in `x` is below 0x20, from 0x80 up, or one of '"', '\\', '/'. The
// tests below are exact for "any byte" (a borrow can only spill upwards from a byte that matched).
inline bool hasSpecialByte(std::uint64_t x) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const auto hasZero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below0x20 = (x - kOnes * 0x20) & ~x & kHigh;
  return ((x & kHigh) | below0x20 | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) |
          hasZero(x ^ (kOnes * '/'))) != 0;
}

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// ASCII that needs no escape: keys, ids, names and dates almost always are, and are then copied as
// they are, without the UTF-8 check and the escape scan.
bool isPlainASCII(std::string_view s) {
  const char* data = s.data();
  const std::size_t n = s.size();
  // Most texts here are short (keys, ids, dates): two overlapping words check them in one step,
  // without copying them anywhere first.
  if (n >= 8 && n <= 16) return !hasSpecialByte(load64(data)) && !hasSpecialByte(load64(data + n - 8));
  if (n >= 4 && n < 8) return !hasSpecialByte(load32(data) | load32(data + n - 4) << 32);
  if (n < 4) {
    std::uint64_t word = 0x6161616161616161ull;  // 'a' in the unused bytes
    if (n > 0) std::memcpy(&word, data, n);
    return !hasSpecialByte(word);
  }
#if defined(__SSE2__)
  // A longer text's tail is checked as the last sixteen bytes, overlapping the block before.
  for (std::size_t i = 0; i + 16 <= n; i += 16) {
    if (hasSpecialByte(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i)))) return false;
  }
  return !hasSpecialByte(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + n - 16)));
#else
  for (std::size_t i = 0; i + 8 <= n; i += 8) {
    if (hasSpecialByte(load64(data + i))) return false;
  }
  return !hasSpecialByte(load64(data + n - 8));
#endif
}

void appendEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) continue;
    out.append(s.data() + runStart, i - runStart);
    runStart = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
  }
  out.append(s.data() + runStart, s.size() - runStart);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view value) {
  out += '"';
  if (isPlainASCII(value)) {
    out.append(value);
  } else if (isValidUtf8(value)) {
    appendEscaped(out, value);
  } else {
    // Harness logs can hold broken text; the phone's decoder rejects a document that is not UTF-8.
    appendEscaped(out, repairedUtf8(value));
  }
  out += '"';
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!levels_.empty()) {
    if (!levels_.back().empty) {
      if (pieceHandler_ && levels_.size() <= pieceDepth_ && out_.size() >= pieceMinBytes_) pieceHandler_(out_);
      out_ += ',';
    }
    levels_.back().empty = false;
  }
}

void JsonWriter::beginObject() {
  separate();
  out_ += '{';
  levels_.push_back({});
}

void JsonWriter::endObject() {
  out_ += '}';
  levels_.pop_back();
}

void JsonWriter::beginArray() {
  separate();
  out_ += '[';
  levels_.push_back({});
}

void JsonWriter::endArray() {
  out_ += ']';
  levels_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate();
  Level& level = levels_.back();
  assert((level.lastKey.empty() || jsonKeyLess(level.lastKey, name)) && "object keys written out of order");
  level.lastKey = name;
  // Keys are short plain names: written as `"name":` in one append.
  if (char piece[36]; name.size() <= 32 && isPlainASCII(name)) {
    piece[0] = '"';
    std::memcpy(piece + 1, name.data(), name.size());
    piece[name.size() + 1] = '"';
    piece[name.size() + 2] = ':';
    out_.append(piece, name.size() + 3);
  } else {
    appendJsonString(out_, name);
    out_ += ':';
  }
  afterKey_ = true;
}

void JsonWriter::string(std::string_view value) {
  separate();
  appendJsonString(out_, value);
}

void JsonWriter::integer(std::int64_t value) {
  separate();
  char buffer[24];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    std::string where = levels_.empty() || levels_.back().lastKey.empty()
                            ? std::string()
                            : " for key \"" + std::string(levels_.back().lastKey) + "\"";
    throw Error("RavelindCollector.EncodingError", 0,
                "Unable to encode the non-finite number " + std::to_string(value) + where + " in JSON.");
  }
  separate();
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, result.ptr);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void JsonWriter::date(Date value) {
  separate();
  out_ += '"';
  appendRecordDate(out_, value);
  out_ += '"';
}

}  // namespace ravelind
