/*
 * Checks the JSON form of a device mirror and of a fleet snapshot. One value, built by
 * mirrorFixture(), and one file, holding its encoding, are compared in both directions: the value
 * must encode to the file's bytes, whole or joined from pieces, and the file must decode to an
 * equal value that encodes back to the same bytes. Other cases change one field of a fresh fixture
 * and look at the effect. A change to the encoded fields therefore has to reach the fixture
 * function and the file together.
 */
#include "model/device_mirror.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model/mirror_fixture.h"
#include "platform/error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::mirrorFixture;

const std::filesystem::path kFixture = testing::sourceDir() / "tests/fixtures/model/device_mirror.json";

// Compares part by part, so a failure names the part that differs. A part added to DeviceMirror
// goes unchecked until it gets a line here.
void expectMirrorsEqual(const DeviceMirror& a, const DeviceMirror& b) {
  EXPECT_EQ(a.schemaVersion, b.schemaVersion);
  EXPECT_EQ(a.generatedAt, b.generatedAt);
  EXPECT_EQ(a.device, b.device);
  EXPECT_EQ(a.harnesses, b.harnesses);
  EXPECT_EQ(a.sessions, b.sessions);
  EXPECT_EQ(a.accounts, b.accounts);
  EXPECT_EQ(a.alerts, b.alerts);
  EXPECT_EQ(a.timelines, b.timelines);
  EXPECT_EQ(a.usage, b.usage);
}

TEST(DeviceMirrorJson, EncodesTheFixtureByteForByte) {
  std::string expected = testing::readFile(kFixture);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(encodeMirror(mirrorFixture()), expected);
}

// In pieces, the same bytes: taken at every seam, or left to grow and taken only at the end, and
// never cut where the seams are deeper than the outer two levels.
TEST(DeviceMirrorJson, EncodesInPiecesToTheSameBytes) {
  const std::string expected = testing::readFile(kFixture);
  // 0 offers a piece at the smallest seam, 40 makes pieces gather some text first, and one more
  // than the whole length can't be reached before the end.
  for (std::size_t minBytes : {std::size_t{0}, std::size_t{40}, expected.size() + 1}) {
    SCOPED_TRACE(minBytes);
    std::vector<std::string> pieces;
    encodeMirrorInPieces(mirrorFixture(), minBytes, [&](std::string& text, bool last) {
      // Returning without clearing leaves the text in place, so the next call gets it again with
      // more appended. The last call has to take whatever is left, or the joined text would lack
      // its end.
      if (!last && text.size() % 2 == 1) return;  // left to grow now and then
      pieces.push_back(text);
      text.clear();
    });
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    EXPECT_EQ(joined, expected);
    if (minBytes == 0) {
      EXPECT_GT(pieces.size(), 5u);
    }
    if (minBytes > expected.size()) {
      EXPECT_EQ(pieces.size(), 1u);
    }
  }
}

TEST(DeviceMirrorJson, DecodesTheFixtureBackToAnEqualValue) {
  DeviceMirror decoded = decodeJson<DeviceMirror>(testing::readFile(kFixture));
  expectMirrorsEqual(decoded, mirrorFixture());
  EXPECT_EQ(encodeMirror(decoded), testing::readFile(kFixture));
}

// An absent list leaves the key out, while a present but empty one is written as [], so the two
// states stay distinct in the JSON.
TEST(DeviceMirrorJson, UsageKeyFollowsPresence) {
  DeviceMirror m = mirrorFixture();
  m.usage.reset();
  EXPECT_EQ(encodeMirror(m).find("\"usage\""), std::string::npos);
  m.usage.emplace();
  EXPECT_NE(encodeMirror(m).find("\"usage\":[]"), std::string::npos);
}

// JSON has no number for NaN or infinity, so one such field makes the encoder throw rather than
// return a partial or altered document.
TEST(DeviceMirrorJson, NonFiniteTelemetryFailsTheWholeEncoding) {
  DeviceMirror m = mirrorFixture();
  m.device.telemetry.cpuLoad = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW((void)encodeMirror(m), Error);
  m.device.telemetry.cpuLoad = std::numeric_limits<double>::infinity();
  EXPECT_THROW((void)encodeMirror(m), Error);
}

TEST(FleetSnapshotJson, RoundTrips) {
  DeviceMirror m = mirrorFixture();
  FleetSnapshot snapshot{
      {m.device},      m.harnesses, m.sessions.items(),
      m.accounts,      m.alerts,    SyncStatus{testing::fixtureDate(0), 120, "cloudkit", true, 2, 1LL << 40},
      "0.1.0",         12.5,        true,
      m.usage->items()};
  // 1LL << 40 is 1099511627776, too large for 32 bits, so the expected text also shows that
  // cacheBytes keeps its full width.
  std::string json = encodeJson(snapshot);
  EXPECT_NE(
      json.find(
          R"("sync":{"cacheBytes":1099511627776,"isHealthy":true,"lastSyncAt":"2025-03-01T09:30:05Z","latencyMs":120,"syncErrors7d":2,"transport":"cloudkit"})"),
      std::string::npos);
  EXPECT_EQ(decodeJson<FleetSnapshot>(json), snapshot);
}

}  // namespace
}  // namespace ravelind
