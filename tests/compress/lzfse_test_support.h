// Helpers shared by the compress tests: the reference fixtures in ../shared (absent in a clone
// outside this workplace, so tests skip), file reading and deterministic test inputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "compress/lzfse.h"
#include "platform/error.h"

namespace ravelind::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::optional<std::filesystem::path> lzfseFixtureDir() {
  const std::filesystem::path dir = std::filesystem::path(RAVELIND_SOURCE_DIR) / ".." / "shared" / "fixtures" / "lzfse";
  if (!std::filesystem::is_directory(dir)) return std::nullopt;
  return dir;
}

#define RAVELIND_FIXTURE_DIR_OR_SKIP(var)                                       \
  const auto var##Optional = ::ravelind::testing::lzfseFixtureDir();            \
  if (!var##Optional) GTEST_SKIP() << "shared/fixtures/lzfse is not available"; \
  const std::filesystem::path& var = *var##Optional

inline Bytes readBytes(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The LZFSE error code of whatever `f` throws; nullopt when it does not throw.
template <class F>
std::optional<LzfseErrorCode> lzfseErrorOf(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    if (e.domain() != kLzfseErrorDomain) throw;
    return static_cast<LzfseErrorCode>(e.code());
  }
  return std::nullopt;
}

inline Bytes randomBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// JSON-like text with repeated keys, ids, dates and numbers: the shape mirrors have.
inline Bytes jsonLikeBytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s = "[";
  for (int i = 0; s.size() < size; ++i) {
    s += "{\"id\":\"session-" + std::to_string(rng() % 5000) + "\",\"startedAt\":\"2025-0" +
         std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10) + "T0" + std::to_string(rng() % 10) + ":" +
         std::to_string(10 + rng() % 50) + ":00Z\",\"tokensIn\":" + std::to_string(rng() % 100000) + ",\"model\":\"" +
         (rng() % 2 ? "opus" : "sonnet") + "\"},";
  }
  s.resize(size);
  return Bytes(s.begin(), s.end());
}

}  // namespace ravelind::testing
