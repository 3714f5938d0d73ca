// One complete device mirror holding every record kind, with optionals both present and absent.
// tests/fixtures/model/device_mirror.json is its exact encoding.
#pragma once

#include "model/device_mirror.h"

namespace ravelind::testing {

// Negative offsets give earlier times: fixtureDate(-5) is 09:30:00Z. Whole seconds suit the
// encoded dates, which carry no fraction.
inline Date fixtureDate(int secondsAfterBase) {
  // 2025-03-01T09:30:05Z
  return Date(std::chrono::seconds(1740821405 + secondsAfterBase));
}

// Returns a new value on each call, so a test may change its copy without touching another's. The
// records refer to each other through ids built from deviceID and through s.id and done.id, so an
// id has to be set before a later record copies it. The decoding tests search the encoded text for
// exact pieces such as "cpuCores":16 or "badge":"new", so changing a value here can break them as
// well as the byte comparison.
inline DeviceMirror mirrorFixture() {
  const std::string deviceID = "3f1c2a9e-5b7d-4e61-9a0b-2c4d6e8f0a1b";
  DeviceMirror m;
  m.generatedAt = fixtureDate(0);

  Device& d = m.device;
  d.id = deviceID;
  d.name = "Ada's Workstation";
  d.shortName = "Ada's";
  d.hostname = "ada-ws.local";
  d.nodeTag = "3F1C";
  d.platform = DevicePlatform::linux;
  d.formFactor = DeviceFormFactor::laptop;
  d.osVersion = "Debian GNU/Linux 12 (bookworm) 6.1.0";
  // The two nullopt fields are left out of the JSON.
  d.spec = DeviceSpec{"AMD Ryzen 7 7840U", 16, std::nullopt, std::nullopt, 31};
  d.state = ConnectionState::online;
  d.lastSyncAt = fixtureDate(0);
  d.lowPowerTelemetry = false;
  d.companionVersion = "0.1.0";
  d.telemetry = DeviceTelemetry{0.25, 12.5, ThermalState::fair, PowerSource::ac(87), 0};
  d.tokensToday = 5120;
  d.tokensYesterday = 0;
  d.badge = "new";
  d.pairedAt = fixtureDate(-86400);

  HarnessInstance claude;
  claude.id = deviceID + ":claudeCode";
  claude.kind = HarnessKind::claudeCode;
  claude.deviceID = deviceID;
  claude.state = HarnessState::active;
  claude.version = "2.1.3";
  claude.source = "Local session logs";
  // The order is quota, tokens, sessions, events, so here quota is local and events is
  // processOnly. Swapping two entries would still compile.
  claude.capabilities = {CapabilityLevel::local, CapabilityLevel::live, CapabilityLevel::live,
                         CapabilityLevel::processOnly};
  claude.tokensToday = 5120;
  claude.runningSessions = 1;
  claude.waitingSessions = 1;
  claude.accountID = "anthropic:claude";
  claude.quotaSummary = "5h: 42% left";
  claude.eventsEnabled = true;
  claude.lastEventAt = fixtureDate(-5);
  // Complements the first harness: version, accountID and lastEventAt stay unset, while lastError,
  // unset above, has a text.
  HarnessInstance open;
  open.id = deviceID + ":openCode";
  open.kind = HarnessKind::openCode;
  open.deviceID = deviceID;
  open.state = HarnessState::degraded;
  open.source = "Local SQLite session data";
  open.quotaSummary = "";
  open.eventsEnabled = false;
  open.lastError = "1 log files could not be read.";
  m.harnesses = {claude, open};

  AgentSession s;
  // This id ends in 9 and the other session's in 10. jsonKeyLess puts 9 first because it compares
  // digit runs by value; a bytewise order would put 10 first.
  s.id = deviceID + ":claude:9";
  // The inner quotes have to be escaped in the JSON.
  s.title = "Fix the \"flaky\" test in src/net";
  s.summary = "Edits tests/net_test.cpp";
  s.harness = HarnessKind::claudeCode;
  s.harnessVersion = "2.1.3";
  s.deviceID = deviceID;
  s.model = "claude-opus-4";
  s.accountID = "anthropic:claude";
  s.status = SessionStatus::waitingApproval;
  s.startedAt = fixtureDate(-600);
  s.lastActivityAt = fixtureDate(-5);
  s.tokensIn = 4000;
  s.tokensOut = 1120;
  s.contextWindow = 200000;
  // Context tokens are a separate figure from tokensIn and tokensOut, which add up to the 5120
  // given as the device's tokensToday.
  s.contextTokens = 38000;
  s.project = "/home/ada/net";
  s.branch = "main";
  s.blocked = BlockedAction{"rm -rf build/", "ttys003", fixtureDate(-5), "Allow this command?", 3, std::nullopt};
  s.errorCount = 1;
  s.tokensPerSecond = 42.5;
  // The finished session leaves blocked, branch and accountID unset and has the endedAt and
  // outcome that the waiting one lacks.
  AgentSession done;
  done.id = deviceID + ":claude:10";
  // The é takes two bytes in UTF-8, so the byte comparison also covers text outside ASCII.
  done.title = "Café menu";
  done.summary = "";
  done.harness = HarnessKind::openCode;
  done.harnessVersion = "";
  done.deviceID = deviceID;
  done.model = "";
  done.status = SessionStatus::completed;
  done.startedAt = fixtureDate(-7200);
  done.endedAt = fixtureDate(-3600);
  done.lastActivityAt = fixtureDate(-3600);
  done.project = "menu";
  done.outcome = "Done.";
  m.sessions = {s, done};

  ProviderAccount account;
  account.id = "anthropic:claude";
  account.provider = Provider::anthropic;
  account.plan = "Claude Max";
  account.shortPlan = "Max";
  account.handle = "Claude Code";
  account.remaining = 0.42;
  account.resetsAt = fixtureDate(3600);
  account.window = QuotaWindow::rollingWindow;
  account.burnRatePerHour = 5120;
  account.isFavorite = false;
  account.mappings = {HarnessMapping{HarnessKind::claudeCode, deviceID, false}};
  account.lastUpdatedAt = fixtureDate(-60);
  // The first period repeats the account's own remaining and resetsAt; the second has no window
  // length, which covers the absent form inside a list.
  account.quotaPeriods =
      std::vector<QuotaPeriod>{{300, 0.42, fixtureDate(3600)}, {std::nullopt, 0.88, fixtureDate(86400)}};
  m.accounts = {account};

  FleetAlert alert;
  alert.id = "approval-9";
  alert.kind = AlertKind::approvalRequired;
  alert.title = "Approval needed";
  alert.message = "Claude Code waits for rm -rf build/";
  alert.command = "rm -rf build/";
  alert.deviceIDs = {deviceID};
  alert.sessionID = s.id;
  alert.createdAt = fixtureDate(-5);
  m.alerts = {alert};

  // Sets no outputLines, so the list is written as [], and its caption is empty yet still written.
  // The decoding tests look for both of these texts.
  TimelineEvent prompt;
  prompt.id = "e1";
  prompt.kind = TimelineEventKind::userPrompt;
  prompt.statusTone = StatusTone::neutral;
  prompt.timestamp = fixtureDate(-600);
  // The line break must come out as an escape, since a JSON string can't hold a raw one.
  prompt.body = "Please fix it\nthanks";
  prompt.caption = "";
  prompt.tokenFlow = TokenFlow::input;
  TimelineEvent write;
  write.id = "e2";
  write.kind = TimelineEventKind::fsWrite;
  write.statusText = "Edited";
  write.statusTone = StatusTone::success;
  write.timestamp = fixtureDate(-300);
  write.duration = 1.5;
  write.path = "tests/net_test.cpp";
  write.command = "Edit";
  write.outputLines = {"+ retry(3)", "- sleep(1)"};
  write.additions = 1;
  write.deletions = 1;
  write.caption = "net_test.cpp";
  write.tokens = 1120;
  write.tokenFlow = TokenFlow::output;
  write.trailing = "1.5s";
  m.timelines[s.id] = {prompt, write};
  // Keeps a key with an empty list, which is different from having no entry for the session. A
  // decoding test replaces this [] with [1].
  m.timelines[done.id] = {};

  UsageSample full;
  full.id = "msg_01:req_01";
  full.sessionID = s.id;
  full.timestamp = fixtureDate(-300);
  full.tokensIn = 4000;
  full.tokensOut = 1120;
  full.model = "claude-opus-4";
  full.cacheRead = 30000;
  full.cacheWrite = 2000;
  full.cacheWriteHour = 500;
  full.fast = false;
  // 0.125 is a power of two, so a double holds it exactly.
  full.reportedUSD = 0.125;
  full.deviceID = deviceID;
  full.harness = HarnessKind::claudeCode;
  full.provider = Provider::anthropic;
  // Sets just the id, session, time and token counts, so the cache, price, device and harness
  // fields are seen in their unset form next to the full sample.
  UsageSample bare;
  bare.id = "opencode:row:7";
  bare.sessionID = done.id;
  bare.timestamp = fixtureDate(-3600);
  bare.tokensIn = 10;
  bare.tokensOut = 0;
  m.usage = std::vector<UsageSample>{full, bare};
  return m;
}

}  // namespace ravelind::testing
