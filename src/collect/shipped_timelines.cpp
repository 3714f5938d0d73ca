/*
 * Decides how many of the newest events each session ships, then brings the kept maps in line with
 * that. The first walk goes by latest activity and only counts, charging body sizes against the
 * shared budgets. The second goes by id, stepping through the sessions and the kept entries
 * together, and builds a timeline only where the session object or its count differs from last
 * time.
 */
#include "collect/shipped_timelines.h"

#include <algorithm>
#include <unordered_map>

namespace ravelind {

void ShippedTimelines::update(const Collection& c, const std::vector<AgentSession>& list, bool ships) {
  // The keys are views of the ids in c.sessionsByID, which stays unchanged throughout the call.
  std::unordered_map<std::string_view, std::size_t> shipping;
  std::int64_t remainingEvents = kTimelineEventBudget;
  std::int64_t remainingBytes = kTimelineByteBudget;
  if (!ships) remainingEvents = 0;  // every session ships none
  for (const AgentSession& session : list) {
    if (remainingEvents <= 0 || remainingBytes <= 0) break;
    auto found = c.sessionsByID.find(session.id);
    if (found == c.sessionsByID.end()) continue;
    const SessionSource& source = found->second;
    const LogParser* parser = source.cursor() ? &source.cursor()->parser() : nullptr;
    const std::vector<TimelineEvent>& inside = source.parsed->timeline;
    std::size_t size = parser ? parser->timelineSize() : inside.size();
    // The last sessions served may get less than the full session budget.
    std::int64_t sessionBudget = std::min(remainingBytes, kSessionTimelineByteBudget);
    std::size_t taken = 0;
    while (taken < size) {
      std::size_t index = size - 1 - taken;
      auto bytes = static_cast<std::int64_t>(parser ? parser->timelineBodyBytes(index)
                                                    : (inside[index].body ? inside[index].body->size() : 0));
      // Stops at the first body that does not fit, so the shipped events are an unbroken newest
      // run. With bodies of 300,000, 200,000 and 100,000 bytes, oldest first, the newest two leave
      // 84,000 of 384,000 and the third ends the walk. An event without a body costs no bytes but
      // still uses up one event.
      if (bytes > sessionBudget || remainingEvents <= 0) break;
      sessionBudget -= bytes;
      remainingBytes -= bytes;
      --remainingEvents;
      ++taken;
    }
    if (taken > 0) shipping.emplace(found->first, taken);
  }

  // One pass over the sessions and the entries kept from the previous collection, all in id order.
  // shipped_ has an entry for every session; accounts_ only for those with an account, the only
  // part of them the assembly reads (the summaries come in the session list).
  auto entry = accounts_.begin();
  auto built = shipped_.begin();
  auto forget = [this](std::map<std::string, Shipped>::iterator at) {
    timelines_.erase(at->first);
    return shipped_.erase(at);
  };
  for (const auto& [id, source] : c.sessionsByID) {
    while (entry != accounts_.end() && entry->first < id) entry = accounts_.erase(entry);
    while (built != shipped_.end() && built->first < id) built = forget(built);
    auto share = shipping.find(id);
    std::size_t events = share == shipping.end() ? 0 : share->second;
    bool known = built != shipped_.end() && built->first == id;
    bool entered = entry != accounts_.end() && entry->first == id;
    // Comparing pointers is enough, because a changed session comes as a new object.
    if (known && built->second.parsed == source.parsed && built->second.events == events) {
      if (entered) ++entry;
      ++built;
      continue;
    }
    if (source.parsed->account) {
      if (!entered) entry = accounts_.emplace_hint(entry, id, ParsedHarnessSession{});
      entry->second.account = source.parsed->account;
      ++entry;
    } else if (entered) {
      entry = accounts_.erase(entry);
    }
    std::uint64_t lineage = source.cursor() ? source.cursor()->lineage() : 0;
    std::vector<TimelineEvent> timeline;
    if (source.cursor()) {
      // Bodies already built for the previous mirror from the same parser are taken over; only the
      // others are read again.
      static const std::vector<TimelineEvent> none;
      auto before = timelines_.find(id);
      // A different lineage means another parser, whose earlier events may not match these.
      bool reuse = known && built->second.lineage == lineage && before != timelines_.end();
      timeline =
          source.cursor()->newestTimelineEvents(events, source.log->first, reuse ? before->second.items() : none);
    } else {
      const auto& inside = source.parsed->timeline;
      // Events lie oldest first, so the newest are at the end; the count never exceeds the list's
      // size.
      timeline.assign(inside.end() - static_cast<std::ptrdiff_t>(events), inside.end());
    }
    if (events > 0) {
      timelines_.insert_or_assign(id, SharedList<TimelineEvent>(std::move(timeline)));
    } else {
      // A session that ships nothing has no timeline entry, though shipped_ still records it.
      timelines_.erase(id);
    }
    if (known) {
      built->second = Shipped{source.parsed, events, lineage};
      ++built;
    } else {
      // The new entry goes in just before built, which already stands at a later id and so must
      // not advance.
      shipped_.emplace_hint(built, id, Shipped{source.parsed, events, lineage});
    }
  }
  // Whatever is left lies past the last id of this collection, so its sessions are gone.
  accounts_.erase(entry, accounts_.end());
  while (built != shipped_.end()) built = forget(built);
}

}  // namespace ravelind
