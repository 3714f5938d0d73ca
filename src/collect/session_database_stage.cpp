/*
 * Adds the sessions of two SQLite databases to the collection, reading a database only when its
 * cached entry no longer matches the file stamps and the cutoff. Fresh, reread or left over from a
 * failed reading, the sessions are handed on from that entry.
 */
#include "collect/session_database_stage.h"

#include <array>

#include "collect/usage_history_cache.h"
#include "ingest/sqlite_harness_reader.h"
#include "platform/error.h"

namespace ravelind {

void SessionDatabaseStage::read(Collection& c, Date cutoff) {
  const std::array<std::pair<HarnessKind, std::filesystem::path>, 2> databases{{
      {HarnessKind::openCode, home_ / ".local/share/opencode/opencode.db"},
      {HarnessKind::zcode, home_ / ".zcode/cli/db/db.sqlite"},
  }};
  for (const auto& [kind, file] : databases) {
    auto stamp = fileStamp(file);
    // In write-ahead mode a commit can land in this file alone, leaving the main one unchanged.
    auto walStamp = fileStamp(file.string() + "-wal");
    if (!stamp) {
      databases_.erase(file);
      continue;
    }
    auto cached = databases_.find(file);
    bool fresh = cached != databases_.end() && cached->second.stamp == stamp && cached->second.walStamp == walStamp &&
                 cached->second.cutoff == cutoff;
    if (!fresh) {
      try {
        std::vector<SessionPtr> sessions;
        for (ParsedHarnessSession& parsed : SQLiteHarnessReader{kind, file}.read(c.deviceID, cutoff)) {
          labelUsage(parsed);
          sessions.push_back(std::make_shared<const ParsedHarnessSession>(std::move(parsed)));
        }
        // The stamps date from before the reading, so a write during it makes the next call read
        // again.
        databases_.insert_or_assign(file, Entry{stamp, walStamp, cutoff, std::move(sessions)});
      } catch (const Error& failure) {
        // The old entry keeps its old stamps, so the next call normally tries again.
        ++c.readFailures[kind];  // keep serving the earlier sessions, if any
        c.report(kDiagnosticDatabase, "Could not read " + file.string() + ": " + failure.description());
      }
    }
    if (auto entry = databases_.find(file); entry != databases_.end()) {
      for (const SessionPtr& parsed : entry->second.sessions)
        c.sessionsByID.insert_or_assign(parsed->session.id, SessionSource{parsed});
    }
  }
}

}  // namespace ravelind
