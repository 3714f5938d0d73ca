#include "collect/log_file_stage.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>
#include <thread>

#include "collect/usage_history_cache.h"
#include "ingest/codex_login.h"
#include "ingest/codex_thread_database.h"
#include "platform/directory_walk.h"
#include "platform/error.h"
#include "platform/paths.h"
#include "platform/read_only_file.h"

namespace ravelind {

// One log file of a collection: what the listing said, and what reading it gave.
struct LogFileStage::Task {
  HarnessKind kind = HarnessKind::claudeCode;
  std::int64_t fileSize = 0;
  bool mayOpen = false;
  // The cursor kept for this file, when there is one (its key is the file's path); otherwise the
  // path and identity of the new file. Most files have one, and copying nothing for them is what
  // keeps an unchanged collection cheap.
  LogCursorNode* node = nullptr;
  LogCursorEntry* stored = nullptr;
  std::string newPath;
  std::string newIdentity;
  // A new cursor, or a copy advanced in place of the stored one, keyed by the path. Held apart:
  // a cursor is a kilobyte, and most tasks of a collection have none. It is made, as a node of
  // the cursors' map, on the reading thread, so that the collection only links it in afterwards.
  std::unordered_map<std::string, LogCursorEntry>::node_type replacement;
  bool failed = false;
  std::string failure;  // the description of the Error that failed it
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

// Below this much to do, a collection reads on its own thread: starting threads would cost more.
constexpr std::uint64_t kParallelBytes = 8 * 1024 * 1024;
constexpr std::size_t kParallelFiles = 256;

// A thread index holds a line of about a hundred bytes per thread: this is hundreds of thousands of
// threads, and it keeps a link to a device or an endless file from being read without end.
constexpr std::size_t kLargestCodexIndex = 64 * 1024 * 1024;

// The Codex thread titles; none when the index is missing or cannot be read (a FIFO, a link, a
// device or a file above the limit in its place is not read at all). Titles are a nicety: nothing
// about the index fails a collection.
CodexTitles readCodexIndexTitles(const std::filesystem::path& index, Collection& c) {
  try {
    if (auto bytes = readSideFile(index, kLargestCodexIndex)) return parseCodexIndex(*bytes);
  } catch (const Error& failure) {
    c.report(kDiagnosticCodexTitles, "Could not read the Codex thread titles: " + failure.description());
  }
  return {};
}

// The index's titles over the thread database's: the database alone knows the names of renamed
// threads, and either source failing leaves the other's titles.
CodexTitles readCodexTitles(const std::filesystem::path& codexHome, Collection& c) {
  CodexTitles titles;
  try {
    titles = readCodexThreadTitles(codexHome / "state_5.sqlite");
  } catch (const Error& failure) {
    c.report(kDiagnosticCodexTitles, "Could not read the Codex thread titles: " + failure.description());
  }
  for (auto& [id, title] : readCodexIndexTitles(codexHome / "session_index.jsonl", c)) {
    titles.insert_or_assign(id, std::move(title));
  }
  return titles;
}

// The account of the Codex login; none when there is no login file or it cannot be read, which
// leaves the sessions as their headers describe them.
std::optional<std::string> readCodexLogin(const std::filesystem::path& file, Collection& c) {
  try {
    return readCodexLoginAccount(file);
  } catch (const Error& failure) {
    c.report(kDiagnosticCodexLogin, "Could not read the Codex login: " + failure.description());
    return std::nullopt;
  }
}

}  // namespace

LogFileStage::LogFileStage(std::filesystem::path home) : home_(std::move(home)) {}

void LogFileStage::readCodexContext(Collection& c) const {
  c.codexTitles = readCodexTitles(paths::codexHome(home_), c);
  c.codexLoginAccount = readCodexLogin(paths::codexHome(home_) / "auth.json", c);
}

// Runs on any reading thread; touches only the task and the cursor entry it owns.
void LogFileStage::readTask(Task& task, const Collection& c, Date now) const {
  auto nodeOf = [&](LogCursorEntry&& made) {
    std::unordered_map<std::string, LogCursorEntry> one;
    return one.extract(one.try_emplace(task.path(), std::move(made)).first);
  };
  try {
    LogCursorEntry* entry = task.stored;
    if (entry == nullptr) {
      task.replacement = nodeOf(LogCursorEntry{
          task.newIdentity,
          HarnessLogCursor(task.kind, c.deviceID, std::filesystem::path(task.path()).stem().string(), now),
          std::nullopt, 0});
      entry = &task.replacement.mapped();
    } else if (!entry->cursor.readIsAtomic(task.size())) {
      // A failure half-way would leave the cursor part-advanced: advance a copy, keep it on success.
      task.replacement = nodeOf(LogCursorEntry(*entry));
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
    const std::optional<FinalizedSession>& cached = entry->finalized;
    if (cached && cached->revision == entry->cursor.revision() && cached->referenceKey == key &&
        cached->title == title && cached->loginAccount == c.codexLoginAccount) {
      task.session = cached->session;
      return;
    }
    std::optional<ParsedHarnessSession> parsed =
        entry->cursor.finalize(now, c.codexTitles, WithTimeline::no, c.codexLoginAccount);
    if (parsed) {
      labelUsage(*parsed);
      task.session = std::make_shared<const ParsedHarnessSession>(std::move(*parsed));
    }
    entry->finalized =
        FinalizedSession{entry->cursor.revision(), std::move(title), key, task.session, false, c.codexLoginAccount};
  } catch (const Error& failure) {
    task.failed = true;
    task.failure = failure.description();
    task.replacement = {};
    task.session.reset();
  }
}

void LogFileStage::read(Collection& c, Date now, Date cutoff,
                        const std::function<void(const CollectionProgress&)>& progress) {
  std::filesystem::path codexHome = paths::codexHome(home_);
  std::filesystem::path claudeHome = paths::claudeHome(home_);
  const std::array<std::pair<HarnessKind, std::filesystem::path>, 3> roots{{
      {HarnessKind::codexCLI, codexHome / "sessions"},
      {HarnessKind::codexCLI, codexHome / "archived_sessions"},
      {HarnessKind::claudeCode, claudeHome / "projects"},
  }};
  const std::uint64_t collection = ++collections_;
  std::vector<Task> tasks;
  tasks.reserve(cursors_.size() + 64);
  HarnessKind kind = HarnessKind::claudeCode;
  auto listed = [&](const WalkEntry& file) {
    if (!file.regularFile || file.symbolicLink || file.modified < cutoff) return;
    Task& task = tasks.emplace_back();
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
  for (const Task& task : tasks) toRead += task.newBytes();
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return tasks[a].newBytes() > tasks[b].newBytes(); });
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> bytesRead{0};
  auto work = [&](bool collectingThread) {
    for (std::size_t claimed = next++; claimed < order.size(); claimed = next++) {
      Task& task = tasks[order[claimed]];
      readTask(task, c, now);
      bytesRead += task.bytesRead;
      if (collectingThread && progress) progress(CollectionProgress{c.progress.files, bytesRead.load()});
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

  std::size_t failed = 0;
  const Task* firstFailed = nullptr;
  for (Task& task : tasks) {
    if (task.failed) {
      ++c.readFailures[task.kind];  // the stored cursor is untouched: the next collection retries
      if (failed++ == 0) firstFailed = &task;
      continue;
    }
    LogCursorNode* node = task.node;
    if (task.replacement) {
      task.replacement.mapped().seenIn = collection;
      auto linked = cursors_.insert(std::move(task.replacement));
      // A copy that replaces its original is moved in.
      if (!linked.inserted) linked.position->second = std::move(linked.node.mapped());
      node = &*linked.position;
    }
    if (!task.session) continue;
    SessionSource source{task.session, node};
    auto existing = c.sessionsByID.find(task.session->session.id);
    if (existing != c.sessionsByID.end()) {
      if (existing->second.parsed->session.lastActivityAt > task.session->session.lastActivityAt) continue;
      existing->second = source;
    } else {
      c.sessionsByID.emplace(task.session->session.id, source);
    }
  }
  if (firstFailed != nullptr) {
    c.report(kDiagnosticLogFiles, failed == 1 ? firstFailed->failure
                                              : firstFailed->failure + " (and " + std::to_string(failed - 1) +
                                                    " more log files could not be read)");
  }
  std::erase_if(cursors_, [&](const auto& entry) { return entry.second.seenIn != collection; });
}

}  // namespace ravelind
