// SessionDatabaseStage: the sessions of the harnesses that keep SQLite databases (OpenCode and
// ZCode), each database read again only when it or its write-ahead log changed, or the cutoff moved.
//
// It owns, per database file, the stamps it was read at and the sessions that reading gave; an
// unchanged database hands on the same session objects. A database that disappeared is forgotten.
//
// Failures: a database that cannot be read is counted in the collection's read failures, and the
// sessions of its last good reading, if any, are served again.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <vector>

#include "collect/collection_sources.h"
#include "platform/file_stamp.h"

namespace ravelind {

class SessionDatabaseStage {
 public:
  explicit SessionDatabaseStage(std::filesystem::path home) : home_(std::move(home)) {}

  // Adds the sessions active since `cutoff` (the start of a local day) to `c`.
  void read(Collection& c, Date cutoff);

 private:
  struct Entry {
    std::optional<SessionFileStamp> stamp;
    std::optional<SessionFileStamp> walStamp;
    Date cutoff;
    std::vector<SessionPtr> sessions;
  };
  std::filesystem::path home_;
  std::map<std::filesystem::path, Entry> databases_;
};

}  // namespace ravelind
