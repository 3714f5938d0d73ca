/*
 * Cuts a device mirror down to what the user's preferences allow and returns the result.
 * applyPreferences runs applyPrivacy first and works on what that leaves. applyPrivacy settles
 * which sessions are recent enough, and the ids it keeps decide which timelines, and which usage
 * samples of other devices, may stay; what remains is then redacted field by field, alerts
 * included. The connector switches come last and remove the timelines and alerts of silenced
 * harnesses.
 */
#include "collect/mirror_preferences.h"

#include <algorithm>
#include <unordered_set>

namespace ravelind {
namespace {

constexpr std::int64_t kDay = 86'400;

std::string_view genericAlertTitle(AlertKind kind) {
  switch (kind) {
    case AlertKind::quotaLow:
      return "Quota Headroom Warning";
    case AlertKind::approvalRequired:
      return "Approval Required";
    case AlertKind::runCompleted:
      return "Run Completed";
    case AlertKind::runFailed:
      return "Run Failed";
    case AlertKind::deviceIdle:
      return "Device Idle";
    case AlertKind::deviceOffline:
      return "Device Offline";
    case AlertKind::connectorError:
      return "Connector Error";
  }
  return "";
}

// The period is held between 1 and 366 days: 0 gives one day, 400 gives 366, and no value at all
// gives 90.
Date usageCutoff(const PrivacyPreferences& privacy, Date now) {
  if (!privacy.usageRetentionDays) return now - std::chrono::seconds(7'776'000);
  if (*privacy.usageRetentionDays >= 366) return now - std::chrono::seconds(31'622'400);
  return now - std::chrono::seconds(std::max<std::int64_t>(*privacy.usageRetentionDays, 1) * kDay);
}

// A period of zero or less counts as one day, so the last 24 hours survive whatever the setting.
Date historyCutoff(const PrivacyPreferences& privacy, Date now) {
  // Beyond a few million days the cutoff would leave the clock's range; nothing is that old.
  std::int64_t days = std::clamp<std::int64_t>(privacy.historyRetentionDays, 1, 100'000'000);
  return now - std::chrono::seconds(days * kDay);
}

}  // namespace

DeviceMirror applyPrivacy(DeviceMirror mirror, const PrivacyPreferences& privacy, Date now) {
  Date history = historyCutoff(privacy, now);

  std::vector<AgentSession> kept;
  std::unordered_set<std::string> keptIDs;
  // Taken by value, so that redaction changes this copy and not the list, which others may hold.
  for (AgentSession session : mirror.sessions) {
    if (session.lastActivityAt < history) continue;
    if (privacy.redactPrompts) {
      session.title = std::string(displayName(session.harness)) + " session";
      session.summary.clear();
      session.outcome.reset();
      if (session.blocked) session.blocked->prompt.clear();
    }
    if (!privacy.mirrorBlockedCommands) session.blocked.reset();
    if (!privacy.mirrorFilePaths) {
      session.project = "Private project";
      session.branch.reset();
      // Tested again because the blocked commands switch may just have removed it.
      if (session.blocked) {
        session.blocked->tty.clear();
        session.blocked->command.clear();
      }
    }
    // The id is noted before the move, which may leave session.id empty.
    keptIDs.insert(session.id);
    kept.push_back(std::move(session));
  }
  mirror.sessions = std::move(kept);

  if (mirror.usage) {
    Date cutoff = usageCutoff(privacy, now);
    auto dropped = [&](const UsageSample& sample) {
      if (sample.timestamp < cutoff) return true;
      // This device's samples outlive their session, so its usage can reach further back than its
      // session list. A sample from another device needs a kept session.
      return !keptIDs.contains(sample.sessionID) && sample.deviceID != mirror.device.id;
    };
    // The list may be the collector's history itself: a new one is made only when something goes.
    if (std::any_of(mirror.usage->begin(), mirror.usage->end(), dropped)) mirror.usage = mirror.usage->without(dropped);
  }

  // Done before the redaction, so no timeline is copied only to be thrown away.
  std::erase_if(mirror.timelines, [&](const auto& entry) { return !keptIDs.contains(entry.first); });
  bool redacts = privacy.redactPrompts || !privacy.mirrorFilePaths || !privacy.mirrorBlockedCommands;
  for (auto& [id, shared] : mirror.timelines) {
    auto stale = [&](const TimelineEvent& event) { return event.timestamp < history; };
    // The list may be shared with the collector: copied only when something changes.
    if (!redacts && std::none_of(shared.begin(), shared.end(), stale)) continue;
    std::vector<TimelineEvent>& events = shared.edit();
    std::erase_if(events, stale);
    for (TimelineEvent& event : events) {
      if (privacy.redactPrompts) {
        event.body.reset();
        event.outputLines.clear();
        event.caption = std::string(rawValue(event.kind));
      }
      if (!privacy.mirrorFilePaths) {
        event.path.reset();
        event.command.reset();
        event.outputLines.clear();
        event.caption = std::string(rawValue(event.kind));
      }
      // Other kinds of event keep their command here; for those only the file path switch removes
      // it.
      if (!privacy.mirrorBlockedCommands && event.kind == TimelineEventKind::blocked) {
        event.command.reset();
        event.body.reset();
      }
    }
  }

  std::erase_if(mirror.alerts, [&](const FleetAlert& alert) { return alert.createdAt < history; });
  for (FleetAlert& alert : mirror.alerts) {
    // Either restriction alone, hidden paths or redacted prompts, is enough to replace the alert's
    // own wording.
    if (!(privacy.mirrorFilePaths && !privacy.redactPrompts)) {
      alert.title = std::string(genericAlertTitle(alert.kind));
      alert.message = alert.title;
    }
    if (!(privacy.mirrorBlockedCommands && privacy.mirrorFilePaths)) alert.command.reset();
  }
  return mirror;
}

DeviceMirror applyPreferences(DeviceMirror mirror, const FleetPreferences& preferences, Date now) {
  DeviceMirror m = applyPrivacy(std::move(mirror), preferences.privacy, now);
  std::unordered_set<HarnessKind> silenced;
  for (HarnessInstance& harness : m.harnesses) {
    std::string key = m.device.id + ":" + std::string(rawValue(harness.kind));
    auto found = preferences.connectorEvents.find(key);
    // A harness without an entry counts as switched on; only an explicit false silences it.
    if (found != preferences.connectorEvents.end() && !found->second) {
      silenced.insert(harness.kind);
      harness.eventsEnabled = false;
    }
  }
  if (silenced.empty()) return m;
  std::unordered_set<std::string> silencedSessions;
  // Silenced sessions stay listed. Their ids are gathered because timelines are keyed by session
  // and alerts name one, not a harness.
  for (const AgentSession& session : m.sessions) {
    if (silenced.contains(session.harness)) silencedSessions.insert(session.id);
  }
  std::erase_if(m.timelines, [&](const auto& entry) { return silencedSessions.contains(entry.first); });
  std::erase_if(m.alerts, [&](const FleetAlert& alert) {
    // An alert tied to no session stays.
    return alert.sessionID && silencedSessions.contains(*alert.sessionID);
  });
  return m;
}

}  // namespace ravelind
