#include "collect/session_list.h"

#include <algorithm>
#include <numeric>

namespace ravelind {

bool SessionList::update(const std::vector<SessionPtr>& batch) {
  if (batch == listed_) return false;
  list_ = {};  // let the old list go first, unless a mirror still holds it
  // Sorted by place, then copied once in that order: a session is too big to move around.
  std::vector<std::size_t> order(batch.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return batch[a]->session.lastActivityAt > batch[b]->session.lastActivityAt;
  });
  std::vector<AgentSession> sessions;
  sessions.reserve(batch.size());
  for (std::size_t place : order) sessions.push_back(batch[place]->session);
  list_ = SharedList<AgentSession>(std::move(sessions));
  listed_ = batch;
  return true;
}

}  // namespace ravelind
