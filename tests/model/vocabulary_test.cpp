/*
 * Checks the fixed words and numbers that other code and stored data rely on: the raw strings of
 * the enums, the display texts and order of the harness kinds, the keys of the capability matrix,
 * and the codes and messages of fleet errors. Expected values are written out literally, so
 * renaming or reordering an entry fails here.
 */
#include <gtest/gtest.h>

#include "model/account.h"
#include "model/alert.h"
#include "model/device.h"
#include "model/fleet_error.h"
#include "model/harness_kind.h"

namespace ravelind {
namespace {

TEST(Vocabulary, RawStringsAreExact) {
  EXPECT_EQ(enumFromRaw<CapabilityLevel>("processOnly"), CapabilityLevel::processOnly);
  EXPECT_EQ(encodeJson(CapabilityLevel::processOnly), R"("processOnly")");
  // Matching is exact: a different case, an underscore or an empty string gives no value rather
  // than a near match.
  for (const char* wrong : {"ProcessOnly", "processonly", "process_only", ""}) {
    EXPECT_FALSE(enumFromRaw<CapabilityLevel>(wrong)) << wrong;
  }
  EXPECT_EQ(rawValue(DevicePlatform::macOS), "macOS");
  EXPECT_FALSE(enumFromRaw<DevicePlatform>("macos"));
  EXPECT_EQ(rawValue(SessionStatus::waitingApproval), "waitingApproval");
  EXPECT_EQ(rawValue(AlertKind::connectorError), "connectorError");
}

TEST(Vocabulary, HarnessKindsInOrderWithTheirTexts) {
  auto kinds = allCases<HarnessKind>();
  // Count, first and last entry together catch an entry added, removed or moved to either end; a
  // swap in the middle would pass.
  ASSERT_EQ(kinds.size(), 15u);
  EXPECT_EQ(kinds.front(), HarnessKind::claudeCode);
  EXPECT_EQ(kinds.back(), HarnessKind::pi);
  // The display name and the raw string are separate texts, so the shown one can be short without
  // changing what is encoded.
  EXPECT_EQ(displayName(HarnessKind::deepseekHarness), "DSH");
  EXPECT_EQ(rawValue(HarnessKind::deepseekHarness), "deepseekHarness");
  EXPECT_EQ(sourceDescription(HarnessKind::openCode), "Local SQLite session data");
  EXPECT_EQ(sourceDescription(HarnessKind::zcode), "Local SQLite session data");
  EXPECT_EQ(displayName(HarnessKind::codexCLI), "Codex CLI");
  EXPECT_EQ(sourceDescription(HarnessKind::antigravity), "Official usage endpoint + local adapter");
  EXPECT_EQ(allCases<SessionStatus>().size(), 7u);
  EXPECT_EQ(allCases<Provider>().back(), Provider::local);
}

TEST(Vocabulary, CapabilityMatrixNeedsAllFourKeys) {
  // The initializer order is quota, tokens, sessions, events, while the JSON is sorted by key, so
  // events comes first there.
  CapabilityMatrix m{CapabilityLevel::live, CapabilityLevel::shared, CapabilityLevel::local,
                     CapabilityLevel::processOnly};
  std::string json = encodeJson(m);
  EXPECT_EQ(json, R"({"events":"processOnly","quota":"live","sessions":"local","tokens":"shared"})");
  EXPECT_EQ(decodeJson<CapabilityMatrix>(
                R"({"events":"processOnly","quota":"live","sessions":"local","tokens":"shared","x":1})"),
            m);
  // The text lacks events. A missing level is an error and isn't replaced by a default, whereas
  // the extra key x above is ignored.
  EXPECT_THROW((void)decodeJson<CapabilityMatrix>(R"({"quota":"live","sessions":"local","tokens":"shared"})"), Error);
}

TEST(FleetErrorTest, DomainCodesAndDescriptions) {
  // The codes run from 0 to 5. Most messages pass through as given, but notImplemented takes a
  // subject and completes the sentence, and notAuthenticated takes no argument and has a fixed
  // text.
  struct Case {
    FleetError error;
    int code;
    const char* description;
  } cases[] = {
      {FleetError::network("iCloud is temporarily unavailable."), 0, "iCloud is temporarily unavailable."},
      {FleetError::notImplemented("Session import"), 1, "Session import is not available yet."},
      {FleetError::invalidPairing("Bad code."), 2, "Bad code."},
      {FleetError::configuration("Usage: ravelind-sync pair ABC-234"), 3, "Usage: ravelind-sync pair ABC-234"},
      {FleetError::invalidData("Broken."), 4, "Broken."},
      {FleetError::notAuthenticated(), 5, "Sign in to iCloud to sync your computers."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.domain(), "RavelindCollector.FleetError");
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.description(), c.description);
  }
  EXPECT_EQ(FleetError::invalidData("a"), FleetError::invalidData("a"));
  // The same text under another kind is a different error, so equality can't rest on the
  // description alone.
  EXPECT_FALSE(FleetError::invalidData("a") == FleetError::invalidPairing("a"));
}

}  // namespace
}  // namespace ravelind
