#include "collect/local_harness_collector.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <mutex>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "collect/usage_history.h"
#include "ingest/codex_index.h"
#include "ingest/codex_login.h"
#include "ingest/codex_thread_database.h"
#include "ingest/sqlite_harness_reader.h"
#include "ingest/status_line_usage.h"
#include "platform/directory_walk.h"
#include "platform/error.h"
#include "platform/heap.h"
#include "platform/local_calendar.h"
#include "platform/paths.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// Calls job(0) ... job(count - 1), each once, spread over up to `threads` threads including this
// one. The first exception of any of them is thrown here, after the others have stopped.
template <class Job>
void onThreads(std::size_t count, unsigned threads, const Job& job) {
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t k = next++; k < count; k = next++) job(k);
  };
  std::vector<std::future<void>> helpers;
  for (unsigned t = 1; t < threads && t < count; ++t) helpers.push_back(std::async(std::launch::async, work));
  try {
    work();
  } catch (...) {
    next = count;
    for (auto& helper : helpers) helper.wait();
    throw;
  }
  for (auto& helper : helpers) helper.get();
}

}  // namespace

// One session of a collection. Log sessions are finalised without their timeline, which stays in
// the cursor (its bodies released, to be read again from the file) until the mirror asks for the
// part it ships; the others carry it inside.
struct LocalHarnessCollector::Source {
  SessionPtr parsed;
  std::pair<const std::string, CursorEntry>* log = nullptr;  // a log session's file and cursor entry

  CursorEntry* entry() const { return log ? &log->second : nullptr; }
  const HarnessLogCursor* cursor() const { return log ? &log->second.cursor : nullptr; }
};

struct LocalHarnessCollector::Collection {
  std::string deviceID;
  std::map<std::string, Source> sessionsByID;
  ReadFailures readFailures;
  CodexTitles codexTitles;
  std::optional<std::string> codexLoginAccount;
  CollectionProgress progress;
};

// One log file of a collection: what the listing said, and what reading it gave.
struct LocalHarnessCollector::LogTask {
  HarnessKind kind = HarnessKind::claudeCode;
  std::int64_t fileSize = 0;
  bool mayOpen = false;
  // The cursor kept for this file, when there is one (its key is the file's path); otherwise the
  // path and identity of the new file. Most files have one, and copying nothing for them is what
  // keeps an unchanged collection cheap.
  std::pair<const std::string, CursorEntry>* node = nullptr;
  CursorEntry* stored = nullptr;
  std::string newPath;
  std::string newIdentity;
  // A new cursor, or a copy advanced in place of the stored one, keyed by the path. Held apart:
  // a cursor is a kilobyte, and most tasks of a collection have none. It is made, as a node of
  // the cursors' map, on the reading thread, so that the collection only links it in afterwards.
  std::unordered_map<std::string, CursorEntry>::node_type replacement;
  bool failed = false;
  std::uint64_t bytesRead = 0;
  SessionPtr session;

  const std::string& path() const { return node ? node->first : newPath; }
  std::uint64_t size() const { return static_cast<std::uint64_t>(std::max<std::int64_t>(fileSize, 0)); }
  std::uint64_t newBytes() const {
    std::uint64_t offset = stored ? stored->cursor.offset() : 0;
    return size() > offset ? size() - offset : size();
  }
};

namespace {

constexpr std::int64_t kDay = 86'400;
// Below this much to do, a collection reads on its own thread: starting threads would cost more.
constexpr std::uint64_t kParallelBytes = 8 * 1024 * 1024;
constexpr std::size_t kParallelFiles = 256;

// A thread index holds a line of about a hundred bytes per thread: this is hundreds of thousands of
// threads, and it keeps a link to a device or an endless file from being read without end.
constexpr std::size_t kLargestCodexIndex = 64 * 1024 * 1024;

// The Codex thread titles; none when the index is missing or cannot be read (a FIFO, a link, a
// device or a file above the limit in its place is not read at all). Titles are a nicety: nothing
// about the index fails a collection.
CodexTitles readCodexIndexTitles(const std::filesystem::path& index) {
  try {
    if (auto bytes = readSideFile(index, kLargestCodexIndex)) return parseCodexIndex(*bytes);
  } catch (const Error&) {
  }
  return {};
}

// The index's titles over the thread database's: the database alone knows the names of renamed
// threads, and either source failing leaves the other's titles.
CodexTitles readCodexTitles(const std::filesystem::path& codexHome) {
  CodexTitles titles;
  try {
    titles = readCodexThreadTitles(codexHome / "state_5.sqlite");
  } catch (const Error&) {
  }
  for (auto& [id, title] : readCodexIndexTitles(codexHome / "session_index.jsonl")) {
    titles.insert_or_assign(id, std::move(title));
  }
  return titles;
}

// The account of the Codex login; none when there is no login file or it cannot be read, which
// leaves the sessions as their headers describe them.
std::optional<std::string> readCodexLogin(const std::filesystem::path& file) {
  try {
    return readCodexLoginAccount(file);
  } catch (const Error&) {
    return std::nullopt;
  }
}

unsigned defaultReadThreads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 4u); }

}  // namespace

LocalHarnessCollector::LocalHarnessCollector(InstallationIdentitySource identity, std::filesystem::path home)
    : identity_(std::move(identity)), home_(std::move(home)), readThreads_(defaultReadThreads()) {
  history_.setThreads(readThreads_);
}

// Runs on any reading thread; touches only the task and the cursor entry it owns.
void LocalHarnessCollector::readLogTask(LogTask& task, const Collection& c, Date now) const {
  auto nodeOf = [&](CursorEntry&& made) {
    std::unordered_map<std::string, CursorEntry> one;
    return one.extract(one.try_emplace(task.path(), std::move(made)).first);
  };
  try {
    CursorEntry* entry = task.stored;
    if (entry == nullptr) {
      task.replacement = nodeOf(CursorEntry{
          task.newIdentity, HarnessLogCursor(task.kind, c.deviceID, std::filesystem::path(task.path()).stem().string(), now),
          std::nullopt, 0});
      entry = &task.replacement.mapped();
    } else if (!entry->cursor.readIsAtomic(task.size())) {
      // A failure half-way would leave the cursor part-advanced: advance a copy, keep it on success.
      task.replacement = nodeOf(CursorEntry(*entry));
      entry = &task.replacement.mapped();
    }
    // An unchanged file has nothing to read. It is opened only when its permission bits leave
    // doubt that it still can be: one that no longer can counts as a read failure.
    bool unchanged = task.stored != nullptr && entry == task.stored && task.size() == entry->cursor.offset();
    if (!unchanged || !task.mayOpen) entry->cursor.read(task.path(), static_cast<std::int64_t>(task.size()));
    task.bytesRead = unchanged ? 0 : entry->cursor.lastBytesRead();
    // Bodies are most of a parser's memory; the few the mirror ships are read again when needed.
    if (task.bytesRead > 0) entry->cursor.releaseBodies();

    std::optional<std::string> title = entry->cursor.title(c.codexTitles);
    std::uint64_t key = entry->cursor.parser().referenceKey(now);
    const std::optional<Finalized>& cached = entry->finalized;
    if (cached && cached->revision == entry->cursor.revision() && cached->referenceKey == key && cached->title == title &&
        cached->loginAccount == c.codexLoginAccount) {
      task.session = cached->session;
      return;
    }
    std::optional<ParsedHarnessSession> parsed =
        entry->cursor.finalize(now, c.codexTitles, WithTimeline::no, c.codexLoginAccount);
    if (parsed) {
      labelUsage(*parsed);
      task.session = std::make_shared<const ParsedHarnessSession>(std::move(*parsed));
    }
    entry->finalized = Finalized{entry->cursor.revision(), std::move(title), key, task.session, false, c.codexLoginAccount};
  } catch (const Error&) {
    task.failed = true;
    task.replacement = {};
    task.session.reset();
  }
}

void LocalHarnessCollector::readLogs(Collection& c, Date now, Date cutoff) {
  std::filesystem::path codexHome = paths::codexHome(home_);
  std::filesystem::path claudeHome = paths::claudeHome(home_);
  const std::array<std::pair<HarnessKind, std::filesystem::path>, 3> roots{{
      {HarnessKind::codexCLI, codexHome / "sessions"},
      {HarnessKind::codexCLI, codexHome / "archived_sessions"},
      {HarnessKind::claudeCode, claudeHome / "projects"},
  }};
  const std::uint64_t collection = ++collections_;
  std::vector<LogTask> tasks;
  tasks.reserve(cursors_.size() + 64);
  HarnessKind kind = HarnessKind::claudeCode;
  auto listed = [&](const WalkEntry& file) {
    if (!file.regularFile || file.symbolicLink || file.modified < cutoff) return;
    LogTask& task = tasks.emplace_back();
    task.kind = kind;
    task.fileSize = file.size;
    task.mayOpen = file.mayOpen;
    auto stored = cursors_.find(file.path);
    if (stored != cursors_.end()) {
      stored->second.seenIn = collection;
      if (stored->second.identifier == file.identity) {
        task.node = &*stored;
        task.stored = &stored->second;
        return;
      }
      cursors_.erase(stored);  // replaced under the same name: read the new file from its start
    }
    task.newPath = file.path;
    task.newIdentity = file.identity;
  };
  for (const auto& [rootKind, root] : roots) {
    kind = rootKind;
    if (collectsOnce_) {
      walkFiles(root, kLogExtension, listed, readThreads_);
    } else {
      listing_.list(root, listed, readThreads_);
    }
  }
  c.progress.files = tasks.size();

  // Files are claimed largest first so that no thread is left with a big one at the end; each task
  // touches only its own cursor, and the results are merged in enumeration order below.
  std::vector<std::size_t> order(tasks.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::uint64_t toRead = 0;
  for (const LogTask& task : tasks) toRead += task.newBytes();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tasks[a].newBytes() > tasks[b].newBytes(); });
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytesRead{0};
  auto work = [&](bool collectingThread) {
    for (std::size_t claimed = next++; claimed < order.size(); claimed = next++) {
      LogTask& task = tasks[order[claimed]];
      readLogTask(task, c, now);
      bytesRead += task.bytesRead;
      if (collectingThread && progress_) progress_(CollectionProgress{c.progress.files, bytesRead.load()});
    }
  };
  unsigned threads = toRead >= kParallelBytes || tasks.size() >= kParallelFiles ? readThreads_ : 1;
  {
    // Anything but a read failure (say, memory running out) ends the collection as it would
    // without helpers: the first such exception is thrown on the collecting thread.
    std::exception_ptr helperFailure;
    std::mutex failureLock;
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads && t < tasks.size(); ++t) {
      helpers.emplace_back([&] {
        try {
          work(false);
        } catch (...) {
          next = order.size();
          std::lock_guard lock(failureLock);
          if (!helperFailure) helperFailure = std::current_exception();
        }
      });
    }
    try {
      work(true);
    } catch (...) {
      next = order.size();
      throw;  // the helpers stop after their current file and are joined on the way out
    }
    helpers.clear();
    if (helperFailure) std::rethrow_exception(helperFailure);
  }
  c.progress.bytesRead = bytesRead.load();

  for (LogTask& task : tasks) {
    if (task.failed) {
      ++c.readFailures[task.kind];  // the stored cursor is untouched: the next collection retries
      continue;
    }
    std::pair<const std::string, CursorEntry>* node = task.node;
    if (task.replacement) {
      task.replacement.mapped().seenIn = collection;
      auto linked = cursors_.insert(std::move(task.replacement));
      // A copy that replaces its original is moved in.
      if (!linked.inserted) linked.position->second = std::move(linked.node.mapped());
      node = &*linked.position;
    }
    if (!task.session) continue;
    Source source{task.session, node};
    auto existing = c.sessionsByID.find(task.session->session.id);
    if (existing != c.sessionsByID.end()) {
      if (existing->second.parsed->session.lastActivityAt > task.session->session.lastActivityAt) continue;
      existing->second = source;
    } else {
      c.sessionsByID.emplace(task.session->session.id, source);
    }
  }
  std::erase_if(cursors_, [&](const auto& entry) { return entry.second.seenIn != collection; });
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
        std::vector<SessionPtr> sessions;
        for (ParsedHarnessSession& parsed : SQLiteHarnessReader{kind, file}.read(c.deviceID, dbCutoff)) {
          labelUsage(parsed);
          sessions.push_back(std::make_shared<const ParsedHarnessSession>(std::move(parsed)));
        }
        databases_.insert_or_assign(file, DatabaseEntry{stamp, walStamp, dbCutoff, std::move(sessions)});
      } catch (const Error&) {
        ++c.readFailures[kind];  // keep serving the earlier sessions, if any
      }
    }
    if (auto entry = databases_.find(file); entry != databases_.end()) {
      for (const SessionPtr& parsed : entry->second.sessions) c.sessionsByID.insert_or_assign(parsed->session.id, Source{parsed});
    }
  }
}

void LocalHarnessCollector::readDeepSeek(Collection& c, Date dbCutoff) {
  if (!deepSeek_) deepSeek_ = std::make_unique<DeepSeekHarnessReader>(home_);
  if (!fileStamp(deepSeek_->index())) return;
  try {
    // The reader hands out fresh values every time; a session equal to the one of the previous
    // collection is handed on as that same object, which is what lets the later steps skip it.
    std::map<std::string, SessionPtr> sessions;
    for (ParsedHarnessSession& parsed : deepSeek_->read(c.deviceID, dbCutoff)) {
      labelUsage(parsed);
      std::string id = parsed.session.id;
      SessionPtr session;
      if (auto known = deepSeekSessions_.find(id); known != deepSeekSessions_.end() && *known->second == parsed) {
        session = known->second;
      } else {
        session = std::make_shared<const ParsedHarnessSession>(std::move(parsed));
      }
      c.sessionsByID.insert_or_assign(id, Source{session});
      sessions.insert_or_assign(std::move(id), std::move(session));
    }
    deepSeekSessions_ = std::move(sessions);
  } catch (const Error&) {
    ++c.readFailures[HarnessKind::deepseekHarness];
  }
}

bool LocalHarnessCollector::usageReleased(const Source& source) {
  const CursorEntry* entry = source.entry();
  return entry && entry->finalized && entry->finalized->usageReleased && entry->finalized->session == source.parsed;
}

// The session with its usage samples: finalised again when its cursor keeps it without them. The
// parser, title and reference key are those it was finalised with, so the result is the same.
LocalHarnessCollector::SessionPtr LocalHarnessCollector::withUsage(const Source& source, const Collection& c, Date now) const {
  if (!usageReleased(source)) return source.parsed;
  std::optional<ParsedHarnessSession> parsed =
      source.entry()->cursor.finalize(now, c.codexTitles, WithTimeline::no, c.codexLoginAccount);
  if (!parsed) return source.parsed;  // cannot happen: the same parser gave a session before
  labelUsage(*parsed);
  return std::make_shared<const ParsedHarnessSession>(std::move(*parsed));
}

// The parent with its children's samples: each child's samples are taken under the parent's id,
// collapsed with the parent's by id and kept in time order, and the token totals are summed again.
LocalHarnessCollector::SessionPtr LocalHarnessCollector::foldFamily(const Source& parent, const std::vector<Source>& list,
                                                                  const Collection& c, Date now) const {
  ParsedHarnessSession p = *withUsage(parent, c, now);
  if (!list.empty()) {
    // After each child the samples are collapsed by id and put in time order again. The steps
    // work on the samples' places: a sample is put in `pool` once and stays there (a deque keeps
    // its elements where they are), and only the list of places kept is collapsed and sorted.
    std::deque<UsageSample> pool(std::make_move_iterator(p.usage.begin()), std::make_move_iterator(p.usage.end()));
    std::vector<std::size_t> kept(pool.size());
    std::iota(kept.begin(), kept.end(), std::size_t{0});
    for (const Source& source : list) {
      SessionPtr child = withUsage(source, c, now);
      for (const UsageSample& sample : child->usage) {
        pool.push_back(sample);
        pool.back().sessionID = p.session.id;
        kept.push_back(pool.size() - 1);
      }
      std::vector<std::size_t> winners =
          dedupedPlaces(kept.size(), [&](std::size_t i) -> const UsageSample& { return pool[kept[i]]; });
      for (std::size_t& winner : winners) winner = kept[winner];
      kept = std::move(winners);
      std::stable_sort(kept.begin(), kept.end(),
                       [&](std::size_t a, std::size_t b) { return pool[a].timestamp < pool[b].timestamp; });
    }
    p.usage.clear();
    p.usage.reserve(kept.size());
    for (std::size_t place : kept) p.usage.push_back(std::move(pool[place]));
    labelUsage(p);  // the children's samples are the parent's now
  }
  p.session.tokensIn = 0;
  p.session.tokensOut = 0;
  for (const UsageSample& sample : p.usage) {
    p.session.tokensIn = addTokens(p.session.tokensIn, sample.tokensIn);
    p.session.tokensOut = addTokens(p.session.tokensOut, sample.tokensOut);
  }
  return std::make_shared<const ParsedHarnessSession>(std::move(p));
}

void LocalHarnessCollector::foldSubAgents(Collection& c, Date now) {
  // Children are looked up in a snapshot, so a child folded into its parent still lends its own
  // samples as they were read; grandchildren land on their parent, which may itself be folded.
  // The walk only decides which child goes where; a parent is folded again only when it or one of
  // its children is a different session than at the previous collection.
  // (The snapshot holds map positions, which stay valid while other entries are erased; a child's
  // parent id lives in the child, which `children` keeps alive.)
  std::vector<std::map<std::string, Source>::iterator> snapshot;
  for (auto at = c.sessionsByID.begin(); at != c.sessionsByID.end(); ++at) {
    if (at->second.parsed->parentID) snapshot.push_back(at);
  }
  std::map<std::string_view, std::vector<Source>> children;  // by parent id, in walk order
  for (auto at : snapshot) {
    const Source& child = at->second;
    const std::string& parentID = *child.parsed->parentID;
    if (parentID == at->first || !c.sessionsByID.contains(parentID)) continue;
    children[parentID].push_back(child);
    c.sessionsByID.erase(at);
  }
  // Members of a new fold, whose samples the folded parent now holds: their cursors keep them
  // without, so that a large sub-agent family is not held twice.
  std::vector<std::pair<SessionPtr*, CursorEntry*>> release;
  std::map<std::string, Fold> folds;
  struct Family {
    std::string parentID;
    std::map<std::string, Source>::iterator parent;
    const std::vector<Source>* children;
    std::size_t samples;  // the family's, before folding
    SessionPtr folded;
  };
  std::vector<Family> families;
  for (auto& [parentView, list] : children) {
    std::string parentID(parentView);
    auto parent = c.sessionsByID.find(parentID);
    if (parent == c.sessionsByID.end()) continue;  // folded into its own parent later in the walk
    auto kept = folds_.find(parentID);
    if (kept != folds_.end() && kept->second.parent == parent->second.parsed &&
        std::equal(kept->second.children.begin(), kept->second.children.end(), list.begin(), list.end(),
                   [](const SessionPtr& folded, const Source& child) { return folded == child.parsed; })) {
      parent->second.parsed = kept->second.folded;
      folds.insert(folds_.extract(kept));
      continue;
    }
    std::size_t samples = parent->second.parsed->usage.size();
    for (const Source& child : list) samples += child.parsed->usage.size();
    families.push_back(Family{std::move(parentID), parent, &list, samples, nullptr});
  }
  // A family folds from its own members alone, so families are folded side by side, the largest
  // first so that no thread is left with a big one at the end.
  std::vector<std::size_t> bySize(families.size());
  std::iota(bySize.begin(), bySize.end(), std::size_t{0});
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](std::size_t a, std::size_t b) { return families[a].samples > families[b].samples; });
  onThreads(bySize.size(), readThreads_, [&](std::size_t k) {
    Family& family = families[bySize[k]];
    family.folded = foldFamily(family.parent->second, *family.children, c, now);
  });
  for (Family& family : families) {
    std::vector<SessionPtr> members;
    members.reserve(family.children->size());
    for (const Source& child : *family.children) members.push_back(child.parsed);
    Fold fold{family.parent->second.parsed, std::move(members), std::move(family.folded)};
    CursorEntry* parentEntry = family.parent->second.entry();
    family.parent->second.parsed = fold.folded;
    Fold& stored = folds.emplace(std::move(family.parentID), std::move(fold)).first->second;
    release.emplace_back(&stored.parent, parentEntry);
    for (std::size_t k = 0; k < family.children->size(); ++k) {
      release.emplace_back(&stored.children[k], (*family.children)[k].entry());
    }
  }
  children.clear();
  folds_ = std::move(folds);

  for (auto [member, entry] : release) {
    if (!entry || !entry->finalized || entry->finalized->session != *member || entry->finalized->usageReleased ||
        (*member)->usage.empty()) {
      continue;
    }
    const ParsedHarnessSession& full = **member;
    auto bare = std::make_shared<const ParsedHarnessSession>(
        ParsedHarnessSession{full.session, full.timeline, {}, full.account, full.parentID});
    entry->finalized->session = bare;
    entry->finalized->usageReleased = true;
    *member = std::move(bare);
  }
  // A session no longer folded (its parent or children are gone) stands on its own again, with
  // its samples; its cursor keeps them from now on.
  for (auto& [id, source] : c.sessionsByID) {
    if (!usageReleased(source)) continue;
    SessionPtr full = withUsage(source, c, now);
    source.entry()->finalized->session = full;
    source.entry()->finalized->usageReleased = false;
    source.parsed = std::move(full);
  }
}

void LocalHarnessCollector::attachClaudeQuota(Collection& c, const Device& device, Date now) {
  auto usage = readClaudeUsageFile(claudeUsageFile(paths::claudeHome(home_)));
  if (!usage || usage->observedAt > now) {
    quota_.reset();
    return;
  }
  auto found = c.sessionsByID.find(c.deviceID + ":claude:" + usage->sessionID);
  if (found == c.sessionsByID.end()) {
    quota_.reset();
    return;
  }
  ProviderAccount account = claudeAccount(*usage, device, now);
  if (!quota_ || quota_->session != found->second.parsed || quota_->account != account) {
    ParsedHarnessSession attached = *found->second.parsed;
    attached.session.accountID = account.id;
    attached.account = account;
    labelUsage(attached);  // the account's provider labels the samples
    quota_ = QuotaAttachment{found->second.parsed, std::move(account),
                             std::make_shared<const ParsedHarnessSession>(std::move(attached))};
  }
  found->second.parsed = quota_->attached;
}

// Brings assembly_ (the accounts the assembly reads) and timelines_ (what it ships of each
// timeline) up to date. The mirror ships, from the most recently active session on, the newest
// events of each timeline within the event and byte budgets; the same walk is done here on the
// sizes alone, so only the shipped events are ever built, and timelines_ holds exactly what the
// assembly's own choice would give. Entries are rebuilt only when their session or their share
// changed.
void LocalHarnessCollector::assemblySessions(const Collection& c, const std::vector<AgentSession>& list) {
  std::unordered_map<std::string_view, std::size_t> shipping;
  std::int64_t remainingEvents = kTimelineEventBudget;
  std::int64_t remainingBytes = kTimelineByteBudget;
  if (!shipsTimelines_) remainingEvents = 0;  // every session ships none
  for (const AgentSession& session : list) {
    if (remainingEvents <= 0 || remainingBytes <= 0) break;
    auto found = c.sessionsByID.find(session.id);
    if (found == c.sessionsByID.end()) continue;
    const Source& source = found->second;
    const LogParser* parser = source.cursor() ? &source.cursor()->parser() : nullptr;
    const std::vector<TimelineEvent>& inside = source.parsed->timeline;
    std::size_t size = parser ? parser->timelineSize() : inside.size();
    std::int64_t sessionBudget = std::min(remainingBytes, kSessionTimelineByteBudget);
    std::size_t taken = 0;
    while (taken < size) {
      std::size_t index = size - 1 - taken;
      auto bytes = static_cast<std::int64_t>(parser ? parser->timelineBodyBytes(index)
                                                    : (inside[index].body ? inside[index].body->size() : 0));
      if (bytes > sessionBudget || remainingEvents <= 0) break;
      sessionBudget -= bytes;
      remainingBytes -= bytes;
      --remainingEvents;
      ++taken;
    }
    if (taken > 0) shipping.emplace(found->first, taken);
  }

  // One pass over the sessions and the entries kept from the previous collection, all in id order.
  // shipped_ has an entry for every session; assembly_ only for those with an account, the only
  // part of them the assembly reads (the summaries come in the session list).
  auto entry = assembly_.begin();
  auto built = shipped_.begin();
  auto forget = [this](std::map<std::string, Shipped>::iterator at) {
    timelines_.erase(at->first);
    return shipped_.erase(at);
  };
  for (const auto& [id, source] : c.sessionsByID) {
    while (entry != assembly_.end() && entry->first < id) entry = assembly_.erase(entry);
    while (built != shipped_.end() && built->first < id) built = forget(built);
    auto share = shipping.find(id);
    std::size_t events = share == shipping.end() ? 0 : share->second;
    bool known = built != shipped_.end() && built->first == id;
    bool entered = entry != assembly_.end() && entry->first == id;
    if (known && built->second.parsed == source.parsed && built->second.events == events) {
      if (entered) ++entry;
      ++built;
      continue;
    }
    if (source.parsed->account) {
      if (!entered) entry = assembly_.emplace_hint(entry, id, ParsedHarnessSession{});
      entry->second.account = source.parsed->account;
      ++entry;
    } else if (entered) {
      entry = assembly_.erase(entry);
    }
    std::uint64_t lineage = source.cursor() ? source.cursor()->lineage() : 0;
    std::vector<TimelineEvent> timeline;
    if (source.cursor()) {
      // Bodies already built for the previous mirror from the same parser are taken over; only the
      // others are read again.
      static const std::vector<TimelineEvent> none;
      auto before = timelines_.find(id);
      bool reuse = known && built->second.lineage == lineage && before != timelines_.end();
      timeline = source.cursor()->newestTimelineEvents(events, source.log->first, reuse ? before->second.items() : none);
    } else {
      const auto& inside = source.parsed->timeline;
      timeline.assign(inside.end() - static_cast<std::ptrdiff_t>(events), inside.end());
    }
    if (events > 0) {
      timelines_.insert_or_assign(id, SharedList<TimelineEvent>(std::move(timeline)));
    } else {
      timelines_.erase(id);
    }
    if (known) {
      built->second = Shipped{source.parsed, events, lineage};
      ++built;
    } else {
      shipped_.emplace_hint(built, id, Shipped{source.parsed, events, lineage});
    }
  }
  assembly_.erase(entry, assembly_.end());
  while (built != shipped_.end()) built = forget(built);
}

namespace {

// Each call stores the seconds since the previous call (or since it was made) into its argument.
auto stepClock() {
  return [lap = std::chrono::steady_clock::now()](double& into) mutable {
    auto at = std::chrono::steady_clock::now();
    into = std::chrono::duration<double>(at - lap).count();
    lap = at;
  };
}

}  // namespace

DeviceMirror LocalHarnessCollector::collect(Date now, std::int64_t historyDays, std::int64_t usageDays) {
  CollectionTimings timings;
  auto clock = stepClock();
  Device device = sampleDevice(lastCPUTicks_, identity_);
  Collection c;
  c.deviceID = device.id;
  c.codexTitles = readCodexTitles(paths::codexHome(home_));
  c.codexLoginAccount = readCodexLogin(paths::codexHome(home_) / "auth.json");
  clock(timings.device);

  std::int64_t days = std::clamp<std::int64_t>(std::max(historyDays, usageDays), 1, 366);
  Date cutoff = now - std::chrono::seconds(days * kDay);
  readLogs(c, now, cutoff);
  clock(timings.logs);
  Date dbCutoff = startOfLocalDay(cutoff);
  readDatabases(c, dbCutoff);
  clock(timings.databases);
  readDeepSeek(c, dbCutoff);
  clock(timings.deepSeek);
  foldSubAgents(c, now);
  attachClaudeQuota(c, device, now);
  clock(timings.fold);

  std::vector<SessionPtr> batch;
  batch.reserve(c.sessionsByID.size());
  for (const auto& [id, source] : c.sessionsByID) batch.push_back(source.parsed);
  // The same session objects as at the previous collection make the same list and the same
  // assembly entries (a session object never changes; a changed log makes a new one).
  bool sameSessions = batch == listed_;
  if (!sameSessions) {
    sessionList_ = {};  // let the old list go first, unless a mirror still holds it
    // Sorted by place, then copied once in that order: a session is too big to move around.
    std::vector<std::size_t> order(batch.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return batch[a]->session.lastActivityAt > batch[b]->session.lastActivityAt;
    });
    std::vector<AgentSession> sessions;
    sessions.reserve(batch.size());
    for (std::size_t place : order) sessions.push_back(batch[place]->session);
    sessionList_ = SharedList<AgentSession>(std::move(sessions));
    listed_ = batch;
  }
  clock(timings.sessions);

  try {
    return historyAndAssembly(c, std::move(batch), sameSessions, std::move(device), now, timings);
  } catch (...) {
    listed_.clear();  // the assembly may not have seen this list: the next collection builds it again
    throw;
  }
}

DeviceMirror LocalHarnessCollector::historyAndAssembly(Collection& c, std::vector<SessionPtr> batch, bool sameSessions,
                                                       Device device, Date now, CollectionTimings& timings) {
  auto clock = stepClock();
  std::filesystem::path historyFile = UsageHistory::inDataDirectory(paths::dataDirectory()).file();
  // The shipped timelines depend on the sessions alone, so they are chosen (and their bodies read)
  // on a thread of their own while the history merges; the history file is written on another
  // while the mirror is assembled from the merged list. Each touches only its own members.
  std::future<void> timelines;
  if (!sameSessions) timelines = std::async(std::launch::async, [&] { assemblySessions(c, sessionList_.items()); });
  UsageList merged = history_.startMerge(historyFile, std::move(batch), now);
  if (const auto& recovery = history_.lastRecovery(); recovery && notice_) {
    notice_("The usage history was damaged: kept " + std::to_string(recovery->recordsKept) + " of its " +
            std::to_string(recovery->recordsKept + recovery->recordsLost) + " records; the damaged file was saved as " +
            recovery->savedAs.string() + ".");
  }
  if (timelines.valid()) timelines.get();
  clock(timings.history);

  Date startOfToday = startOfLocalDay(now);
  Date startOfYesterday = startOfPreviousLocalDay(now);
  device.tokensToday = 0;
  device.tokensYesterday = 0;
  merged.forEachSince(startOfYesterday, [&](const UsageSample& sample) {
    std::int64_t& total = sample.timestamp >= startOfToday ? device.tokensToday : device.tokensYesterday;
    total = addTokens(total, sampleTokens(sample));
  });
  lastProgress_ = c.progress;
  DeviceMirror mirror = assembleMirror(AssemblyInput{now, startOfToday, std::move(device), sessionList_, assembly_,
                                                     c.readFailures, std::move(merged), timelines_});
  clock(timings.assembly);
  history_.finishWrite();
  clock(timings.historyWrite);
  lastTimings_ = timings;
  // A collection that changed anything dropped lists and sessions the next one will not fill
  // exactly; their pages go back instead of adding to the next collection's peak. A collector that
  // collects once has no next collection to make room for.
  if (!collectsOnce_ && (!sameSessions || history_.lastPath() != UsageHistoryCache::Path::unchanged)) {
    heap::releaseFreePages();
  }
  return mirror;
}

}  // namespace ravelind
