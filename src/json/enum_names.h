// Raw strings of the model's closed enumerations.
//
// An enumeration E joins by specialising `EnumNames<E>` with `static constexpr std::array names`
// holding the raw strings in declaration order (the enumerators must be 0, 1, 2 ...). Conversions
// accept only those exact strings.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ravelind {

template <class E>
struct EnumNames;

template <class E>
concept NamedEnum = requires {
  EnumNames<E>::names;
};

template <NamedEnum E>
[[nodiscard]] constexpr std::string_view rawValue(E value) {
  return EnumNames<E>::names[static_cast<std::size_t>(value)];
}

template <NamedEnum E>
[[nodiscard]] constexpr std::optional<E> enumFromRaw(std::string_view raw) {
  const auto& names = EnumNames<E>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == raw) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Every case in declaration order.
template <NamedEnum E>
[[nodiscard]] constexpr auto allCases() {
  std::array<E, EnumNames<E>::names.size()> cases{};
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = static_cast<E>(i);
  return cases;
}

}  // namespace ravelind
