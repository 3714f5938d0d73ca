// ShippedTimelines: what the mirror ships of each session's timeline, and the accounts the
// assembly reads, kept up to date between collections.
//
// The mirror ships, from the most recently active session on, the newest events of each timeline
// within the event and byte budgets (mirror_assembly.h). The same walk is done here on the sizes
// alone, so only the shipped events are ever built (a log session's from its cursor, reading the
// bodies again from the file), and `timelines()` holds exactly what the assembly's own choice
// would give. Entries are rebuilt only when their session or their share changed; bodies built for
// the previous mirror from the same parser are taken over.
//
// Owns both maps. Never fails beyond memory running out; a body that cannot be read again is
// shipped as the cursor gives it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "collect/collection_sources.h"

namespace ravelind {

class ShippedTimelines {
 public:
  // `list`: the collection's session summaries, latest activity first. Without `ships`, every
  // session ships no events (for callers that never show timelines).
  void update(const Collection& c, const std::vector<AgentSession>& list, bool ships);

  // The sessions that have an account, with only their account: the part the assembly reads.
  [[nodiscard]] const SessionsByID& accounts() const { return accounts_; }
  [[nodiscard]] const JsonMap<SharedList<TimelineEvent>>& timelines() const { return timelines_; }

 private:
  // What a session's entry of accounts_ (if any) and its shipped timeline were built from.
  struct Shipped {
    SessionPtr parsed;
    std::size_t events = 0;
    std::uint64_t lineage = 0;  // of the cursor its timeline came from (0: none)
  };
  SessionsByID accounts_;
  JsonMap<SharedList<TimelineEvent>> timelines_;
  std::map<std::string, Shipped> shipped_;  // an entry for every session of the latest collection
};

}  // namespace ravelind
