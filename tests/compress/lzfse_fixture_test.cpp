// The codec against the streams the reference encoder produced (shared/fixtures/lzfse): every
// stream decodes or is rejected as the manifest says, and every input encodes to exactly the
// reference bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "compress/lzfse.h"
#include "compress/lzfse_test_support.h"

namespace ravelind {
namespace {

using testing::Bytes;

// Where two byte strings first differ, for a readable failure on megabyte streams.
::testing::AssertionResult sameBytes(const Bytes& actual, const Bytes& expected) {
  if (actual == expected) return ::testing::AssertionSuccess();
  const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return ::testing::AssertionFailure() << "sizes " << actual.size() << " vs expected " << expected.size()
                                       << ", first difference at byte " << (mismatch.first - actual.begin());
}

// "NAME.bin" for a stream named "NAME.bin.lzfse" or "NAME.bin.VARIANT.lzfse".
std::string inputNameOf(const std::string& streamName) {
  const auto at = streamName.find(".bin.");
  return at == std::string::npos ? std::string() : streamName.substr(0, at + 4);
}

TEST(LzfseFixtures, EveryStreamDecodesOrIsRejectedAsTheManifestSays) {
  RAVELIND_FIXTURE_DIR_OR_SKIP(dir);
  // Streams without an input of their own: the expected output file or the expected failure.
  const std::map<std::string, std::variant<std::string, LzfseErrorCode>> special = {
      {"bad-empty-bvxn.lzfse", LzfseErrorCode::invalid},
      {"bad-empty-input.lzfse", LzfseErrorCode::truncated},
      {"bad-magic.lzfse", LzfseErrorCode::invalid},
      {"bad-no-eos.lzfse", LzfseErrorCode::truncated},
      {"bad-raw-overrun.lzfse", LzfseErrorCode::truncated},
      {"bad-truncated.lzfse", LzfseErrorCode::truncated},
      {"edge-eos-only.lzfse", std::string("empty.bin")},
      {"ok-trailing-garbage.lzfse", std::string("snapshot-70000.bin")},
      {"ok-two-streams.lzfse", std::string("text-100.bin")},
  };

  int checked = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    const std::string name = file.path().filename().string();
    if (file.path().extension() != ".lzfse") continue;
    SCOPED_TRACE(name);
    const Bytes stream = testing::readBytes(file.path());
    std::variant<std::string, LzfseErrorCode> expected = inputNameOf(name);
    if (const auto it = special.find(name); it != special.end()) expected = it->second;
    ASSERT_FALSE(std::holds_alternative<std::string>(expected) && std::get<std::string>(expected).empty())
        << "fixture not known to this test";

    if (const auto* code = std::get_if<LzfseErrorCode>(&expected)) {
      EXPECT_EQ(testing::lzfseErrorOf([&] { (void)lzfseDecode(stream); }), *code);
    } else {
      EXPECT_TRUE(sameBytes(lzfseDecode(stream), testing::readBytes(dir / std::get<std::string>(expected))));
    }
    ++checked;
  }
  EXPECT_GE(checked, 30);
}

TEST(LzfseFixtures, EveryInputEncodesToTheReferenceBytes) {
  RAVELIND_FIXTURE_DIR_OR_SKIP(dir);
  struct Variant {
    const char* suffix;
    LzfseEncodeOptions options;
  };
  const Variant variants[] = {
      {".lzfse", {}},
      {".lzvn.lzfse", {.lzvnOnly = true}},
      {".lzvn64k.lzfse", {.lzvnOnly = true, .lzvnChunkBytes = 65536}},
      {".cap300012.lzfse", {.maxOutputBytes = 300012}},
  };
  int compared = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir)) {
    // concat-mixed was assembled by hand from blocks of other streams, not by the encoder.
    if (file.path().extension() != ".bin" || file.path().filename() == "concat-mixed.bin") continue;
    const Bytes input = testing::readBytes(file.path());
    for (const Variant& variant : variants) {
      const auto reference = file.path().string() + variant.suffix;
      if (!std::filesystem::exists(reference)) continue;
      SCOPED_TRACE(reference);
      const Bytes encoded = lzfseEncode(input, variant.options);
      EXPECT_TRUE(sameBytes(encoded, testing::readBytes(reference)));
      EXPECT_TRUE(sameBytes(lzfseDecode(encoded), input));
      ++compared;
    }
  }
  EXPECT_GE(compared, 19);
}

}  // namespace
}  // namespace ravelind
