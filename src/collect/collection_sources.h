// What one collection gathers on its way through the collector's stages, and the cursor entries
// the log stage keeps between collections.
//
// A collection is built on the collecting thread: each stage adds its sessions to
// `Collection::sessionsByID` (a later stage's session of the same id replaces an earlier one),
// counts the files it could not read, and the folding stages replace sessions by folded ones.
// Sessions are shared, immutable objects: a stage that hands on the very object of the previous
// collection is what lets the later stages see that nothing changed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "collect/diagnostics.h"
#include "collect/mirror_assembly.h"
#include "ingest/codex_index.h"
#include "ingest/harness_log_cursor.h"

namespace ravelind {

using SessionPtr = std::shared_ptr<const ParsedHarnessSession>;

// How far one collection has got, for a progress display.
struct CollectionProgress {
  std::uint64_t files = 0;      // log files looked at
  std::uint64_t bytesRead = 0;  // log bytes read from disk
};

// A log cursor's latest finalisation (without its timeline), with what it was made from.
struct FinalizedSession {
  std::uint64_t revision = 0;
  std::optional<std::string> title;
  std::uint64_t referenceKey = 0;
  SessionPtr session;  // null: the parser had no session yet
  // The session is kept without its usage samples, which a folded parent holds (see
  // SubAgentFolding); finalising the cursor again gives them back.
  bool usageReleased = false;
  std::optional<std::string> loginAccount;  // the Codex login's account it was finalised with
};

// One log file's cursor, kept by the log stage under the file's path.
struct LogCursorEntry {
  std::string identifier;
  HarnessLogCursor cursor;
  std::optional<FinalizedSession> finalized;
  std::uint64_t seenIn = 0;  // the collection that last listed the file
};
using LogCursorNode = std::pair<const std::string, LogCursorEntry>;

// One session of a collection. Log sessions are finalised without their timeline, which stays in
// the cursor (its bodies released, to be read again from the file) until the mirror asks for the
// part it ships; the others carry it inside.
struct SessionSource {
  SessionPtr parsed;
  LogCursorNode* log = nullptr;  // a log session's file and cursor entry

  LogCursorEntry* entry() const { return log ? &log->second : nullptr; }
  const HarnessLogCursor* cursor() const { return log ? &log->second.cursor : nullptr; }
};

struct Collection {
  std::string deviceID;
  std::map<std::string, SessionSource> sessionsByID;
  ReadFailures readFailures;
  CodexTitles codexTitles;                       // for finalising Codex log sessions
  std::optional<std::string> codexLoginAccount;  // likewise
  CollectionProgress progress;
  // The first line of each cause this collection reported, for the collector's DiagnosticSink.
  std::map<std::string_view, std::string> diagnostics;

  void report(std::string_view cause, std::string line) { diagnostics.try_emplace(cause, std::move(line)); }
};

}  // namespace ravelind
