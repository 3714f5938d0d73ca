// SessionList: the summaries of a collection's sessions, latest activity first, as the mirror
// lists them.
//
// It owns the list and the session objects it was made from: a collection with the same session
// objects as the previous one (a session object never changes; a changed log makes a new one) keeps
// the list as it is, which is also what tells the later steps that nothing changed.
#pragma once

#include <vector>

#include "collect/collection_sources.h"

namespace ravelind {

class SessionList {
 public:
  // Makes the list from `batch` (the collection's sessions in id order). Returns false, changing
  // nothing, when `batch` holds the same session objects as the previous call.
  bool update(const std::vector<SessionPtr>& batch);
  // After a collection that failed later on: the next `update` builds the list again.
  void forget() { listed_.clear(); }

  [[nodiscard]] const SharedList<AgentSession>& list() const { return list_; }

 private:
  std::vector<SessionPtr> listed_;  // the sessions list_ was made from, in id order
  SharedList<AgentSession> list_;
};

}  // namespace ravelind
