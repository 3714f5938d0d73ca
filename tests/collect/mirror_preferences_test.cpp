/*
 * Sends one sample mirror through the privacy and connector filters and checks what remains.
 * sampleMirror() builds a fresh mirror with a recent and an old session on every call, and each
 * test varies the preferences to show what a switch or a retention window governs. Ages count back
 * from the fixed kNow, which is also handed to the filters as the present, so the windows do not
 * move with the clock.
 */
#include "collect/mirror_preferences.h"

#include <gtest/gtest.h>

namespace ravelind {
namespace {

const Date kNow = Date(std::chrono::seconds(1'770'000'000));
// Fractions of a day work, cut to whole seconds: 0.5 gives 43,200 seconds.
Date daysAgo(double days) { return kNow - std::chrono::seconds(static_cast<std::int64_t>(days * 86'400)); }

DeviceMirror sampleMirror() {
  DeviceMirror m;
  m.device.id = "D";
  AgentSession recent;
  recent.id = "D:claude:recent";
  recent.harness = HarnessKind::claudeCode;
  recent.title = "Fix the bug";
  recent.summary = "summary";
  recent.outcome = "done";
  recent.project = "/home/ada/net";
  recent.branch = "main";
  recent.lastActivityAt = daysAgo(0.5);
  recent.blocked = BlockedAction{"rm -rf build", "pts/1", daysAgo(0.5), "Allow?", 1, 2};
  // The old session keeps every sensitive field of the recent one; only its id, harness and last
  // activity differ.
  AgentSession old = recent;
  old.id = "D:codex:old";
  old.harness = HarnessKind::codexCLI;
  old.lastActivityAt = daysAgo(40);
  m.sessions = {recent, old};

  TimelineEvent bash;
  bash.id = "e1";
  bash.kind = TimelineEventKind::bash;
  bash.timestamp = daysAgo(0.5);
  bash.body = "output";
  bash.command = "make";
  bash.path = "/home/ada/net/Makefile";
  bash.outputLines = {"ok"};
  bash.caption = "make";
  // Differs from the bash event only in id and kind, so a different outcome for its command can
  // come only from the kind.
  TimelineEvent blocked = bash;
  blocked.id = "e2";
  blocked.kind = TimelineEventKind::blocked;
  TimelineEvent stale = bash;
  stale.id = "e0";
  // One day outside a 30-day history, although its session is recent.
  stale.timestamp = daysAgo(31);
  m.timelines["D:claude:recent"] = {stale, bash, blocked};
  // This event is itself only half a day old, so if it disappears, that is because its session was
  // dropped.
  m.timelines["D:codex:old"] = {bash};

  auto sample = [](std::string session, double ago, std::optional<std::string> device) {
    UsageSample u;
    u.id = session + std::to_string(ago);
    u.sessionID = std::move(session);
    u.timestamp = daysAgo(ago);
    u.deviceID = std::move(device);
    return u;
  };
  // Each sample tests one case: kept through its session without a device id, kept through its
  // device id when the session is gone, dropped with neither, and 100 days old. The middle two
  // share an id and differ only in the device. With a 30-day history, 90 days of usage leaves two
  // samples and 366 days leaves three.
  m.usage = std::vector<UsageSample>{sample("D:claude:recent", 1, std::nullopt), sample("D:codex:old", 40, "D"),
                                     sample("D:codex:old", 40, std::nullopt), sample("D:claude:recent", 100, "D")};

  FleetAlert alert;
  alert.id = "a1";
  alert.kind = AlertKind::approvalRequired;
  alert.title = "Claude wants to run rm";
  alert.message = "rm -rf build";
  alert.command = "rm -rf build";
  alert.sessionID = "D:claude:recent";
  alert.createdAt = daysAgo(0.5);
  m.alerts = {alert};

  HarnessInstance claude;
  claude.id = "D:claudeCode";
  claude.kind = HarnessKind::claudeCode;
  HarnessInstance codex;
  codex.id = "D:codexCLI";
  codex.kind = HarnessKind::codexCLI;
  m.harnesses = {claude, codex};
  return m;
}

TEST(ApplyPrivacy, DefaultsRedactEverythingSensitive) {
  DeviceMirror m = applyPrivacy(sampleMirror(), PrivacyPreferences{}, kNow);
  ASSERT_EQ(m.sessions.size(), 1u);  // 30-day history
  const AgentSession& s = m.sessions[0];
  EXPECT_EQ(s.title, "Claude Code session");
  EXPECT_EQ(s.summary, "");
  EXPECT_FALSE(s.outcome);
  EXPECT_FALSE(s.blocked);
  EXPECT_EQ(s.project, "Private project");
  EXPECT_FALSE(s.branch);

  EXPECT_FALSE(m.timelines.contains("D:codex:old"));
  const auto& events = m.timelines["D:claude:recent"];
  ASSERT_EQ(events.size(), 2u);  // the 31-day-old event is gone
  for (const auto& e : events) {
    EXPECT_FALSE(e.body);
    EXPECT_FALSE(e.path);
    EXPECT_FALSE(e.command);
    EXPECT_TRUE(e.outputLines.empty());
    // The caption repeated the command, so it is replaced by the name of the event's kind.
    EXPECT_EQ(e.caption, std::string(rawValue(e.kind)));
  }
  // Usage: the old session's sample survives through its device id, inside the 90-day window.
  ASSERT_TRUE(m.usage);
  EXPECT_EQ(m.usage->size(), 2u);
  ASSERT_EQ(m.alerts.size(), 1u);
  EXPECT_EQ(m.alerts[0].title, "Approval Required");
  EXPECT_EQ(m.alerts[0].message, "Approval Required");
  EXPECT_FALSE(m.alerts[0].command);
}

TEST(ApplyPrivacy, EachSwitchOpensItsOwnPart) {
  // The values are positional: redact prompts, mirror blocked commands, mirror file paths, then
  // history days and usage days. The first three are all bools, so swapping two of them still
  // compiles and quietly tests something else.
  PrivacyPreferences open{false, true, true, 30, 366, false};
  DeviceMirror m = applyPrivacy(sampleMirror(), open, kNow);
  const AgentSession& s = m.sessions[0];
  EXPECT_EQ(s.title, "Fix the bug");
  EXPECT_EQ(s.project, "/home/ada/net");
  ASSERT_TRUE(s.blocked);
  EXPECT_EQ(s.blocked->command, "rm -rf build");
  EXPECT_EQ(m.timelines["D:claude:recent"][0].body, "output");
  EXPECT_EQ(m.alerts[0].title, "Claude wants to run rm");
  EXPECT_EQ(m.alerts[0].command, "rm -rf build");
  EXPECT_EQ(m.usage->size(), 3u);  // 366-day window takes the 100-day sample too

  PrivacyPreferences promptsOnly{true, false, true, 30, std::nullopt, false};
  m = applyPrivacy(sampleMirror(), promptsOnly, kNow);
  // The 31-day-old event is already filtered out, so index 0 is the bash event and index 1 the
  // blocked one. These references point into m and must not be used once m is assigned again
  // below.
  const auto& bash = m.timelines["D:claude:recent"][0];
  EXPECT_EQ(bash.command, "make") << "file paths on: a bash command stays";
  EXPECT_FALSE(bash.body);
  EXPECT_EQ(bash.caption, "bash");
  const auto& blocked = m.timelines["D:claude:recent"][1];
  EXPECT_FALSE(blocked.command) << "blocked commands stay private";

  // The recent session was active 12 hours ago, inside the 24-hour minimum; the 40-day-old one is
  // dropped.
  PrivacyPreferences shortHistory{true, false, false, 0, 500, false};
  m = applyPrivacy(sampleMirror(), shortHistory, kNow);
  EXPECT_EQ(m.sessions.size(), 1u);  // 0 days still keeps the last 24 hours
}

TEST(ApplyPreferences, SilencedConnectorKeepsSessionsButNotTimelines) {
  FleetPreferences preferences;
  // Long enough to keep the 40-day-old session, so a timeline that goes missing is the connector
  // switch's doing and not the retention's.
  preferences.privacy.historyRetentionDays = 100;
  // The key is the harness instance's id, not the prefix used in session ids such as
  // "D:claude:recent".
  preferences.connectorEvents["D:claudeCode"] = false;
  preferences.connectorEvents["D:codexCLI"] = true;
  DeviceMirror m = applyPreferences(sampleMirror(), preferences, kNow);
  EXPECT_EQ(m.sessions.size(), 2u);
  EXPECT_FALSE(m.timelines.contains("D:claude:recent"));
  EXPECT_TRUE(m.timelines.contains("D:codex:old"));
  EXPECT_FALSE(m.harnesses[0].eventsEnabled);
  EXPECT_TRUE(m.harnesses[1].eventsEnabled);
  // The only alert belongs to a session of the silenced connector.
  EXPECT_TRUE(m.alerts.empty());
}

// The collector hands the same lists to every mirror it makes; filtering one mirror must leave the
// lists the others (and the collector) hold as they were.
TEST(MirrorPrivacy, FiltersItsOwnCopyOfSharedLists) {
  DeviceMirror original = sampleMirror();
  DeviceMirror copy = original;
  ASSERT_TRUE(copy.usage && copy.usage->sharesWith(*original.usage));
  DeviceMirror filtered = applyPrivacy(std::move(copy), PrivacyPreferences{}, kNow);
  EXPECT_LT(filtered.usage->size(), original.usage->size());
  // Comparing the encoded form with a fresh sample also catches an element edited in place, which
  // a comparison of sizes would miss.
  EXPECT_EQ(encodeMirror(original), encodeMirror(sampleMirror()));

  // Nothing to drop or redact: the lists stay shared.
  PrivacyPreferences open;
  open.redactPrompts = false;
  open.mirrorFilePaths = true;
  open.mirrorBlockedCommands = true;
  // Both windows reach past the oldest sample, at 100 days, and the switches above turn redaction
  // off, so the filter has no reason to make its own list.
  open.historyRetentionDays = 1000;
  open.usageRetentionDays = 1000;
  DeviceMirror kept = applyPrivacy(original, open, kNow);
  EXPECT_TRUE(kept.usage->sharesWith(*original.usage));
  EXPECT_TRUE(kept.timelines.at("D:claude:recent").sharesWith(original.timelines.at("D:claude:recent")));
}

}  // namespace
}  // namespace ravelind
