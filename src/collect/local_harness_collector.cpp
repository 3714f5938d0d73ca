#include "collect/local_harness_collector.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include "collect/usage_history.h"
#include "ingest/codex_index.h"
#include "ingest/sqlite_harness_reader.h"
#include "ingest/status_line_usage.h"
#include "platform/directory_walk.h"
#include "platform/error.h"
#include "platform/local_calendar.h"
#include "platform/paths.h"

namespace ravelind {

struct LocalHarnessCollector::Collection {
  std::string deviceID;
  SessionsByID sessionsByID;
  ReadFailures readFailures;
  CodexTitles codexTitles;
  CollectionProgress progress;
};

namespace {

constexpr std::int64_t kDay = 86'400;

std::optional<std::string> readWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(bytes).str();
}

}  // namespace

LocalHarnessCollector::LocalHarnessCollector(InstallationIdentitySource identity, std::filesystem::path home)
    : identity_(std::move(identity)), home_(std::move(home)) {}

void LocalHarnessCollector::readLogs(Collection& c, Date now, Date cutoff) {
  std::filesystem::path codexHome = paths::codexHome(home_);
  std::filesystem::path claudeHome = paths::claudeHome(home_);
  const std::array<std::pair<HarnessKind, std::filesystem::path>, 3> roots{{
      {HarnessKind::codexCLI, codexHome / "sessions"},
      {HarnessKind::codexCLI, codexHome / "archived_sessions"},
      {HarnessKind::claudeCode, claudeHome / "projects"},
  }};
  std::set<std::filesystem::path> seen;
  for (const auto& [kind, root] : roots) {
    walkFiles(root, ".jsonl", [&](const WalkEntry& file) {
      if (!file.regularFile || file.symbolicLink || file.modified < cutoff) return;
      seen.insert(file.path);
      ++c.progress.files;

      auto stored = cursors_.find(file.path);
      if (stored != cursors_.end() && stored->second.identifier != file.identity) {
        cursors_.erase(stored);  // replaced under the same name: read the new file from its start
        stored = cursors_.end();
      }
      std::int64_t size = std::max<std::int64_t>(file.size, 0);
      std::optional<ParsedHarnessSession> parsed;
      try {
        if (stored != cursors_.end() && static_cast<std::uint64_t>(size) == stored->second.cursor.offset()) {
          // Nothing to read, so nothing can be half-consumed: advance the stored cursor itself.
          parsed = stored->second.cursor.advance(file.path, now, size, c.codexTitles);
        } else {
          CursorEntry entry = stored != cursors_.end()
                                  ? stored->second
                                  : CursorEntry{file.identity, HarnessLogCursor(kind, c.deviceID, file.path.stem().string(), now)};
          parsed = entry.cursor.advance(file.path, now, size, c.codexTitles);
          c.progress.bytesRead += entry.cursor.lastBytesRead();
          cursors_.insert_or_assign(file.path, std::move(entry));
        }
      } catch (const Error&) {
        ++c.readFailures[kind];  // the stored cursor is untouched: the next collection retries
        return;
      }
      if (progress_) progress_(c.progress);
      if (!parsed) return;
      std::string id = parsed->session.id;
      auto existing = c.sessionsByID.find(id);
      if (existing != c.sessionsByID.end() &&
          existing->second.session.lastActivityAt > parsed->session.lastActivityAt) {
        return;
      }
      c.sessionsByID.insert_or_assign(std::move(id), std::move(*parsed));
    });
  }
  std::erase_if(cursors_, [&](const auto& entry) { return !seen.contains(entry.first); });
}

void LocalHarnessCollector::readDatabases(Collection& c, Date dbCutoff) {
  const std::array<std::pair<HarnessKind, std::filesystem::path>, 2> databases{{
      {HarnessKind::openCode, home_ / ".local/share/opencode/opencode.db"},
      {HarnessKind::zcode, home_ / ".zcode/cli/db/db.sqlite"},
  }};
  for (const auto& [kind, file] : databases) {
    auto stamp = fileStamp(file);
    auto walStamp = fileStamp(file.string() + "-wal");
    if (!stamp) {
      databases_.erase(file);
      continue;
    }
    auto cached = databases_.find(file);
    bool fresh = cached != databases_.end() && cached->second.stamp == stamp && cached->second.walStamp == walStamp &&
                 cached->second.cutoff == dbCutoff;
    if (!fresh) {
      try {
        auto sessions = SQLiteHarnessReader{kind, file}.read(c.deviceID, dbCutoff);
        databases_.insert_or_assign(file, DatabaseEntry{stamp, walStamp, dbCutoff, std::move(sessions)});
      } catch (const Error&) {
        ++c.readFailures[kind];  // keep serving the earlier sessions, if any
      }
    }
    if (auto entry = databases_.find(file); entry != databases_.end()) {
      for (const ParsedHarnessSession& parsed : entry->second.sessions) c.sessionsByID.insert_or_assign(parsed.session.id, parsed);
    }
  }
}

void LocalHarnessCollector::readDeepSeek(Collection& c, Date dbCutoff) {
  if (!deepSeek_) deepSeek_ = std::make_unique<DeepSeekHarnessReader>(home_);
  if (!fileStamp(deepSeek_->index())) return;
  try {
    for (ParsedHarnessSession& parsed : deepSeek_->read(c.deviceID, dbCutoff)) {
      std::string id = parsed.session.id;
      c.sessionsByID.insert_or_assign(std::move(id), std::move(parsed));
    }
  } catch (const Error&) {
    ++c.readFailures[HarnessKind::deepseekHarness];
  }
}

void LocalHarnessCollector::foldSubAgents(SessionsByID& sessions) {
  // Children are looked up in a snapshot, so a child folded into its parent still lends its own
  // samples as they were read; grandchildren land on their parent, which may itself be folded.
  const SessionsByID snapshot = sessions;
  for (const auto& [id, child] : snapshot) {
    if (!child.parentID || *child.parentID == id) continue;
    auto parent = sessions.find(*child.parentID);
    if (parent == sessions.end()) continue;
    ParsedHarnessSession& p = parent->second;
    for (UsageSample sample : child.usage) {
      sample.sessionID = p.session.id;
      p.usage.push_back(std::move(sample));
    }
    p.usage = dedupeUsageSamples(std::move(p.usage));
    std::stable_sort(p.usage.begin(), p.usage.end(),
                     [](const UsageSample& a, const UsageSample& b) { return a.timestamp < b.timestamp; });
    p.session.tokensIn = 0;
    p.session.tokensOut = 0;
    for (const UsageSample& sample : p.usage) {
      p.session.tokensIn += sample.tokensIn;
      p.session.tokensOut += sample.tokensOut;
    }
    sessions.erase(id);
  }
}

void LocalHarnessCollector::attachClaudeQuota(Collection& c, Date now) {
  auto usage = readClaudeUsageFile(claudeUsageFile(paths::claudeHome(home_)));
  if (!usage || usage->observedAt > now) return;
  auto found = c.sessionsByID.find(c.deviceID + ":claude:" + usage->sessionID);
  if (found == c.sessionsByID.end()) return;
  Device device;
  device.id = c.deviceID;
  ProviderAccount account = claudeAccount(*usage, device, now);
  found->second.session.accountID = account.id;
  found->second.account = std::move(account);
}

DeviceMirror LocalHarnessCollector::collect(Date now, std::int64_t historyDays, std::int64_t usageDays) {
  Device device = sampleDevice(lastCPUTicks_, identity_);
  Collection c;
  c.deviceID = device.id;
  if (auto index = readWholeFile(paths::codexHome(home_) / "session_index.jsonl")) c.codexTitles = parseCodexIndex(*index);

  std::int64_t days = std::clamp<std::int64_t>(std::max(historyDays, usageDays), 1, 366);
  Date cutoff = now - std::chrono::seconds(days * kDay);
  readLogs(c, now, cutoff);
  Date dbCutoff = startOfLocalDay(cutoff);
  readDatabases(c, dbCutoff);
  readDeepSeek(c, dbCutoff);
  foldSubAgents(c.sessionsByID);
  attachClaudeQuota(c, now);

  std::vector<AgentSession> sessions;
  sessions.reserve(c.sessionsByID.size());
  std::vector<UsageSample> samples;
  for (const auto& [id, parsed] : c.sessionsByID) {
    sessions.push_back(parsed.session);
    std::optional<Provider> provider;
    if (parsed.account) provider = parsed.account->provider;
    for (const UsageSample& sample : parsed.usage) {
      UsageSample copy = sample;
      copy.deviceID = parsed.session.deviceID;
      copy.harness = parsed.session.harness;
      copy.provider = provider;
      samples.push_back(std::move(copy));
    }
  }
  std::stable_sort(sessions.begin(), sessions.end(),
                   [](const AgentSession& a, const AgentSession& b) { return a.lastActivityAt > b.lastActivityAt; });

  std::vector<UsageSample> merged = UsageHistory::inDataDirectory(paths::dataDirectory()).merge(std::move(samples), now);

  Date startOfToday = startOfLocalDay(now);
  Date startOfYesterday = startOfPreviousLocalDay(now);
  device.tokensToday = 0;
  device.tokensYesterday = 0;
  for (const UsageSample& sample : merged) {
    std::int64_t tokens = sample.tokensIn + sample.tokensOut;
    if (sample.timestamp >= startOfToday) {
      device.tokensToday += tokens;
    } else if (sample.timestamp >= startOfYesterday) {
      device.tokensYesterday += tokens;
    }
  }
  lastProgress_ = c.progress;
  return assembleMirror(AssemblyInput{now, startOfToday, std::move(device), std::move(sessions), c.sessionsByID,
                                      c.readFailures, std::move(merged)});
}

}  // namespace ravelind
