// The mirror payload rule: plain JSON up to 65,536 bytes, marker + LZFSE above when that is
// shorter by more than nothing, and plain JSON whenever compression fails or does not pay.
#include <gtest/gtest.h>

#include <stdexcept>

#include "compress/lzfse.h"
#include "compress/lzfse_test_support.h"
#include "compress/mirror_payload.h"

namespace ravelind {
namespace {

// A JSON document of exactly `size` bytes: a repetitive array of sessions.
std::string repetitiveJson(std::size_t size) {
  std::string json = "[";
  while (json.size() < size) json += "{\"id\":\"session\",\"tokensIn\":1234},";
  json.resize(size - 1);
  return json + "]";
}
// `size` bytes in braces that LZFSE cannot shrink by the marker's 4 bytes: the rule only looks
// at sizes, so uniformly random bytes stand in for JSON that does not compress.
std::string incompressibleJson(std::size_t size) {
  const testing::Bytes noise = testing::randomBytes(size - 2, 11);
  return "{" + std::string(noise.begin(), noise.end()) + "}";
}

std::vector<std::uint8_t> streamOf(const std::string& payload) {
  return std::vector<std::uint8_t>(payload.begin() + 4, payload.end());
}

TEST(MirrorPayload, JsonUpToTheThresholdGoesOutAsItIs) {
  for (std::size_t size : {std::size_t{2}, kMirrorCompressionThreshold}) {
    const std::string json = repetitiveJson(size);
    EXPECT_TRUE(encodeMirrorPayload(json) == json);
  }
}

TEST(MirrorPayload, LargerJsonIsCompressedBehindTheMarker) {
  const std::string json = repetitiveJson(kMirrorCompressionThreshold + 1);
  const std::string payload = encodeMirrorPayload(json);
  ASSERT_EQ(payload.substr(0, 4), std::string("RVM\x02", 4));
  EXPECT_LT(payload.size(), json.size() / 10);
  const std::vector<std::uint8_t> decoded = lzfseDecode(streamOf(payload));
  EXPECT_TRUE(std::string(decoded.begin(), decoded.end()) == json);
}

TEST(MirrorPayload, JsonThatDoesNotShrinkGoesOutAsItIs) {
  const std::string json = incompressibleJson(kMirrorCompressionThreshold + 1000);
  EXPECT_TRUE(encodeMirrorPayload(json) == json);
}

TEST(MirrorPayload, MarkerPlusStreamMustBeShorterThanTheJson) {
  const std::string json = repetitiveJson(100000);
  const auto compressorOf = [](std::size_t size) {
    return [size](std::string_view) { return std::vector<std::uint8_t>(size, 0xAB); };
  };
  // 4 + 99995 < 100000: compressed; 4 + 99996 == 100000: not.
  EXPECT_EQ(encodeMirrorPayloadWith(json, compressorOf(json.size() - 5)).size(), json.size() - 1);
  EXPECT_TRUE(encodeMirrorPayloadWith(json, compressorOf(json.size() - 4)) == json);
  // The compressor is not even asked at the threshold.
  const std::string small = repetitiveJson(kMirrorCompressionThreshold);
  EXPECT_TRUE(encodeMirrorPayloadWith(small, [](std::string_view) -> std::vector<std::uint8_t> {
                throw std::logic_error("called");
              }) == small);
}

TEST(MirrorPayload, CompressionFailureFallsBackToTheJson) {
  const std::string json = repetitiveJson(100000);
  EXPECT_TRUE(encodeMirrorPayloadWith(json, [](std::string_view) -> std::vector<std::uint8_t> {
                throw Error(kLzfseErrorDomain, 4, "does not fit");
              }) == json);
  EXPECT_TRUE(encodeMirrorPayloadWith(
                  json, [](std::string_view) -> std::vector<std::uint8_t> { throw std::bad_alloc(); }) == json);
}

}  // namespace
}  // namespace ravelind
