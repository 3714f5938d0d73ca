#include "collect/sub_agent_folding.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <future>
#include <iterator>
#include <numeric>

#include "collect/usage_history_cache.h"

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

bool usageReleased(const SessionSource& source) {
  const LogCursorEntry* entry = source.entry();
  return entry && entry->finalized && entry->finalized->usageReleased && entry->finalized->session == source.parsed;
}

// The session with its usage samples: finalised again when its cursor keeps it without them. The
// parser, title and reference key are those it was finalised with, so the result is the same.
SessionPtr withUsage(const SessionSource& source, const Collection& c, Date now) {
  if (!usageReleased(source)) return source.parsed;
  std::optional<ParsedHarnessSession> parsed =
      source.entry()->cursor.finalize(now, c.codexTitles, WithTimeline::no, c.codexLoginAccount);
  if (!parsed) return source.parsed;  // cannot happen: the same parser gave a session before
  labelUsage(*parsed);
  return std::make_shared<const ParsedHarnessSession>(std::move(*parsed));
}

// The parent with its children's samples: each child's samples are taken under the parent's id,
// collapsed with the parent's by id and kept in time order, and the token totals are summed again.
SessionPtr foldFamily(const SessionSource& parent, const std::vector<SessionSource>& list, const Collection& c,
                      Date now) {
  ParsedHarnessSession p = *withUsage(parent, c, now);
  if (!list.empty()) {
    // After each child the samples are collapsed by id and put in time order again. The steps
    // work on the samples' places: a sample is put in `pool` once and stays there (a deque keeps
    // its elements where they are), and only the list of places kept is collapsed and sorted.
    std::deque<UsageSample> pool(std::make_move_iterator(p.usage.begin()), std::make_move_iterator(p.usage.end()));
    std::vector<std::size_t> kept(pool.size());
    std::iota(kept.begin(), kept.end(), std::size_t{0});
    for (const SessionSource& source : list) {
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

}  // namespace

void SubAgentFolding::fold(Collection& c, Date now, unsigned threads) {
  // Children are looked up in a snapshot, so a child folded into its parent still lends its own
  // samples as they were read; grandchildren land on their parent, which may itself be folded.
  // The walk only decides which child goes where; a parent is folded again only when it or one of
  // its children is a different session than at the previous collection.
  // (The snapshot holds map positions, which stay valid while other entries are erased; a child's
  // parent id lives in the child, which `children` keeps alive.)
  std::vector<std::map<std::string, SessionSource>::iterator> snapshot;
  for (auto at = c.sessionsByID.begin(); at != c.sessionsByID.end(); ++at) {
    if (at->second.parsed->parentID) snapshot.push_back(at);
  }
  std::map<std::string_view, std::vector<SessionSource>> children;  // by parent id, in walk order
  for (auto at : snapshot) {
    const SessionSource& child = at->second;
    const std::string& parentID = *child.parsed->parentID;
    if (parentID == at->first || !c.sessionsByID.contains(parentID)) continue;
    children[parentID].push_back(child);
    c.sessionsByID.erase(at);
  }
  // Members of a new fold, whose samples the folded parent now holds: their cursors keep them
  // without, so that a large sub-agent family is not held twice.
  std::vector<std::pair<SessionPtr*, LogCursorEntry*>> release;
  std::map<std::string, Fold> folds;
  struct Family {
    std::string parentID;
    std::map<std::string, SessionSource>::iterator parent;
    const std::vector<SessionSource>* children;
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
                   [](const SessionPtr& folded, const SessionSource& child) { return folded == child.parsed; })) {
      parent->second.parsed = kept->second.folded;
      folds.insert(folds_.extract(kept));
      continue;
    }
    std::size_t samples = parent->second.parsed->usage.size();
    for (const SessionSource& child : list) samples += child.parsed->usage.size();
    families.push_back(Family{std::move(parentID), parent, &list, samples, nullptr});
  }
  // A family folds from its own members alone, so families are folded side by side, the largest
  // first so that no thread is left with a big one at the end.
  std::vector<std::size_t> bySize(families.size());
  std::iota(bySize.begin(), bySize.end(), std::size_t{0});
  std::stable_sort(bySize.begin(), bySize.end(),
                   [&](std::size_t a, std::size_t b) { return families[a].samples > families[b].samples; });
  onThreads(bySize.size(), threads, [&](std::size_t k) {
    Family& family = families[bySize[k]];
    family.folded = foldFamily(family.parent->second, *family.children, c, now);
  });
  for (Family& family : families) {
    std::vector<SessionPtr> members;
    members.reserve(family.children->size());
    for (const SessionSource& child : *family.children) members.push_back(child.parsed);
    Fold fold{family.parent->second.parsed, std::move(members), std::move(family.folded)};
    LogCursorEntry* parentEntry = family.parent->second.entry();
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

}  // namespace ravelind
