#include "collect/usage_history_cache.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_set>

#include "collect/usage_history.h"
#include "json/codec.h"
#include "platform/atomic_file.h"

namespace ravelind {
namespace {

// The file keeps dates in whole seconds; this is a date as the file gives it back.
Date wholeSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date); }

// Equal once both are written to the file (the encoding drops fractions of seconds only).
bool equalInFile(const UsageSample& a, const UsageSample& b) {
  return a.id == b.id && a.sessionID == b.sessionID && wholeSeconds(a.timestamp) == wholeSeconds(b.timestamp) &&
         a.tokensIn == b.tokensIn && a.tokensOut == b.tokensOut && a.model == b.model && a.cacheRead == b.cacheRead &&
         a.cacheWrite == b.cacheWrite && a.cacheWriteHour == b.cacheWriteHour && a.fast == b.fast &&
         a.reportedUSD == b.reportedUSD && a.deviceID == b.deviceID && a.harness == b.harness && a.provider == b.provider;
}

std::optional<Provider> providerOf(const ParsedHarnessSession& parsed) {
  if (parsed.account) return parsed.account->provider;
  return std::nullopt;
}

// Whether two sessions hand the history the same labelled samples.
bool sameLabelledUsage(const ParsedHarnessSession& a, const ParsedHarnessSession& b) {
  if (a.usage.size() != b.usage.size() || a.session.deviceID != b.session.deviceID || a.session.harness != b.session.harness ||
      providerOf(a) != providerOf(b)) {
    return false;
  }
  for (std::size_t i = 0; i < a.usage.size(); ++i) {
    const UsageSample& x = a.usage[i];
    const UsageSample& y = b.usage[i];
    if (!(x.id == y.id && x.sessionID == y.sessionID && x.timestamp == y.timestamp && x.tokensIn == y.tokensIn &&
          x.tokensOut == y.tokensOut && x.model == y.model && x.cacheRead == y.cacheRead && x.cacheWrite == y.cacheWrite &&
          x.cacheWriteHour == y.cacheWriteHour && x.fast == y.fast && x.reportedUSD == y.reportedUSD)) {
      return false;
    }
  }
  return true;
}

void writeHistory(const std::filesystem::path& file, const std::vector<UsageSample>& samples) {
  // Encoded first, so a sample that cannot be encoded fails before the file is touched.
  std::string bytes;
  JsonWriter writer(bytes);
  writer.beginArray();
  for (const UsageSample& sample : samples) writer.value(sample);
  writer.endArray();
  createDirectories(file.parent_path());
  AtomicFile out(file);
  out.write(bytes);
  out.commit();
}

}  // namespace

void appendLabelledUsage(std::vector<UsageSample>& out, const ParsedHarnessSession& parsed) {
  std::optional<Provider> provider = providerOf(parsed);
  for (const UsageSample& sample : parsed.usage) {
    UsageSample& copy = out.emplace_back(sample);
    copy.deviceID = parsed.session.deviceID;
    copy.harness = parsed.session.harness;
    copy.provider = provider;
  }
}

std::vector<UsageSample> labelledUsage(const ParsedHarnessSession& parsed) {
  std::vector<UsageSample> out;
  out.reserve(parsed.usage.size());
  appendLabelledUsage(out, parsed);
  return out;
}

bool UsageHistoryCache::Window::sameAt(Date now) const {
  Date oldest = now - UsageHistory::kRetention;
  if (oldestKept && *oldestKept < oldest) return false;
  if (newestKept && *newestKept > now) return false;
  if (newestTooOld && *newestTooOld >= oldest) return false;
  if (oldestTooNew && *oldestTooNew <= now) return false;
  return true;
}

bool UsageHistoryCache::sameBatch(const std::vector<SessionPtr>& sessions) const {
  if (sessions.size() != sessions_.size()) return false;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i] == sessions_[i]) continue;
    if (sessions[i]->session.id != sessions_[i]->session.id || !sameLabelledUsage(*sessions[i], *sessions_[i])) return false;
  }
  return true;
}

std::vector<UsageSample> UsageHistoryCache::merge(const std::filesystem::path& file, std::vector<SessionPtr> sessions, Date now) {
  std::optional<SessionFileStamp> stamp = fileStamp(file);
  bool fileAsLeft = known_ && file == file_ && stamp && stamp == stamp_;
  if (fileAsLeft && settled_ && window_.sameAt(now) && sameBatch(sessions)) {
    lastPath_ = Path::unchanged;
    sessions_ = std::move(sessions);  // the same samples; holding the newer objects frees the older ones
    return merged_;
  }
  known_ = false;  // until this merge has succeeded
  std::vector<UsageSample> merged;
  if (fileAsLeft) {
    merged = mergeInMemory(sessions, now);
    lastPath_ = Path::inMemory;
  } else {
    std::vector<UsageSample> batch;
    for (const SessionPtr& session : sessions) appendLabelledUsage(batch, *session);
    merged = UsageHistory(file).merge(std::move(batch), now);
    settled_ = false;  // the next merge of the same batch works from the list in memory once
    window_ = Window{};
    lastPath_ = Path::fromFile;
  }
  remember(file, std::move(sessions), merged);
  return merged;
}

// UsageHistory::merge over the list the file holds (merged_, as the file gives it back) instead of
// the file's bytes, with the same steps: drop the stored samples of the batch's sessions, collapse
// samples sharing an id (stored first, then the batch in its order), keep the retention window,
// sort by id, and write only when the content changed.
std::vector<UsageSample> UsageHistoryCache::mergeInMemory(const std::vector<SessionPtr>& sessions, Date now) {
  std::vector<UsageSample> batch;
  for (const SessionPtr& session : sessions) appendLabelledUsage(batch, *session);
  // Copies: the batch's samples are moved into the result below.
  std::unordered_set<std::string> batchSessions;
  for (const UsageSample& sample : batch) {
    if (!batchSessions.contains(sample.sessionID)) batchSessions.insert(sample.sessionID);
  }

  std::vector<std::uint32_t> order(batch.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return batch[a].id < batch[b].id; });

  const Date oldest = now - UsageHistory::kRetention;
  Window window;
  bool settled = true;
  std::vector<UsageSample> merged;
  merged.reserve(merged_.size() + batch.size() / 8);
  auto place = [&](UsageSample sample, bool fromStore, bool contested) {
    if (sample.timestamp < oldest) {
      if (!window.newestTooOld || sample.timestamp > *window.newestTooOld) window.newestTooOld = sample.timestamp;
    } else if (sample.timestamp > now) {
      if (!window.oldestTooNew || sample.timestamp < *window.oldestTooNew) window.oldestTooNew = sample.timestamp;
    } else {
      if (!window.oldestKept || sample.timestamp < *window.oldestKept) window.oldestKept = sample.timestamp;
      if (!window.newestKept || sample.timestamp > *window.newestKept) window.newestKept = sample.timestamp;
      merged.push_back(std::move(sample));
      return;
    }
    // A stored sample that beat the batch's and then left the window is gone from the file, so
    // the same batch merged again would let the batch's sample in: not settled yet.
    if (fromStore && contested) settled = false;
  };

  std::size_t i = 0, j = 0;
  std::vector<UsageSample> group;
  while (i < merged_.size() || j < order.size()) {
    // Stored samples of the batch's sessions are replaced by the batch as a whole.
    if (i < merged_.size() && batchSessions.contains(merged_[i].sessionID)) {
      ++i;
      continue;
    }
    bool storedFirst = j == order.size() || (i < merged_.size() && merged_[i].id < batch[order[j]].id);
    if (storedFirst) {
      UsageSample stored = merged_[i++];
      stored.timestamp = wholeSeconds(stored.timestamp);
      place(std::move(stored), true, false);
      continue;
    }
    const std::string& id = batch[order[j]].id;
    std::size_t end = j + 1;
    while (end < order.size() && batch[order[end]].id == id) ++end;
    bool withStored = i < merged_.size() && merged_[i].id == id;
    if (!withStored && end == j + 1) {
      place(std::move(batch[order[j]]), false, false);
    } else {
      group.clear();
      if (withStored) {
        group.push_back(merged_[i++]);
        group.back().timestamp = wholeSeconds(group.back().timestamp);
      }
      for (std::size_t k = j; k < end; ++k) group.push_back(batch[order[k]]);
      std::vector<UsageSample> winner = dedupeUsageSamples(std::move(group));
      bool fromStore = withStored && equalInFile(winner.front(), merged_[i - 1]) &&
                       winner.front().timestamp == wholeSeconds(merged_[i - 1].timestamp);
      place(std::move(winner.front()), fromStore, true);
      group = {};
    }
    j = end;
  }

  bool changed = merged.size() != merged_.size();
  for (std::size_t k = 0; !changed && k < merged.size(); ++k) changed = !equalInFile(merged[k], merged_[k]);
  if (changed) writeHistory(file_, merged);
  window_ = window;
  settled_ = settled;
  return merged;
}

void UsageHistoryCache::remember(const std::filesystem::path& file, std::vector<SessionPtr> sessions,
                                 std::vector<UsageSample> merged) {
  file_ = file;
  stamp_ = fileStamp(file);
  sessions_ = std::move(sessions);
  merged_ = std::move(merged);
  known_ = stamp_.has_value();
}

}  // namespace ravelind
