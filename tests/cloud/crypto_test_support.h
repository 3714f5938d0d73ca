// Hex helpers and error expectations shared by the cloud cryptography tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/crypto_error.h"
#include "model/fleet_error.h"

namespace ravelind::test {

// Reads two digits per byte, high half first, in either letter case. Pass an even number of
// digits, since a lone last one is not read. Writing the condition as i + 1 < size() also keeps
// empty input from wrapping below zero.
inline std::vector<std::uint8_t> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> std::uint8_t {
    if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
    // Marks the test as failed but does not stop it, so a value must still be returned.
    ADD_FAILURE() << "not a hex digit: " << c;
    return 0;
  };
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

// Writes two lowercase digits for each byte and keeps leading zeros (0x0a becomes "0a"), so
// expected values must be lowercase too.
inline std::string toHex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

// A view, not a copy: the text must outlive the span. String literals do, and their terminating
// zero is not counted.
inline std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Runs `action` and checks that it throws exactly this FleetError.
inline void expectFleetError(const std::function<void()>& action, FleetError::Case kase, std::string_view message) {
  try {
    action();
    ADD_FAILURE() << "no error; expected \"" << message << "\"";
  } catch (const FleetError& error) {
    EXPECT_EQ(error.kase(), kase);
    EXPECT_EQ(error.carried(), message);
  }
}

// Runs `action` and returns the OpenSSL-domain error it throws (failing the test if there is none).
inline Error expectOpenSslError(const std::function<void()>& action) {
  // An exception of a type not listed below leaves this function and fails the test in GoogleTest.
  try {
    action();
    ADD_FAILURE() << "no error; expected an OpenSSL error";
  } catch (const FleetError& error) {
    ADD_FAILURE() << "FleetError \"" << error.description() << "\"; expected an OpenSSL error";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kOpenSslErrorDomain);
    EXPECT_NE(error.code(), 0) << error.description();
    return error;
  }
  // Reached after a failure has been recorded. Code 0 cannot pass for a real result, which must be
  // non-zero.
  return Error("", 0, "");
}

}  // namespace ravelind::test
