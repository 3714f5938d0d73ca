// SubAgentFolding: folds each sub-agent session into the session that spawned it, so a parent
// carries its family's usage samples and token totals and the children leave the session list.
//
// It owns the folds of the latest collection (a parent, its children, the folded parent): a parent
// is folded again only when it or one of its children is a different session object than then.
// To keep a large family from being held twice, the log cursors of folded members keep their
// sessions without usage samples (LogCursorEntry::finalized->usageReleased); a session that stops
// being folded gets them back by finalising its cursor again, which gives the same result.
//
// Never fails beyond memory running out; families are folded on up to `threads` threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "collect/collection_sources.h"

namespace ravelind {

class SubAgentFolding {
 public:
  void fold(Collection& c, Date now, unsigned threads);

 private:
  struct Fold {
    SessionPtr parent;
    std::vector<SessionPtr> children;
    SessionPtr folded;
  };
  std::map<std::string, Fold> folds_;  // by parent id
};

}  // namespace ravelind
