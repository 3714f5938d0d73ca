#include "collect/usage_history_cache.h"

#include <algorithm>
#include <deque>
#include <future>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "collect/history_record_scanner.h"
#include "collect/usage_history.h"
#include "json/codec.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_lock.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// The file keeps dates in whole seconds; this is a date as the file gives it back.
Date wholeSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date); }

std::optional<Provider> providerOf(const ParsedHarnessSession& parsed) {
  if (parsed.account) return parsed.account->provider;
  return std::nullopt;
}

// Gives a sample of the session the labels the history stores with it.
void labelWith(UsageSample& sample, const ParsedHarnessSession& session) {
  sample.deviceID = session.session.deviceID;
  sample.harness = session.session.harness;
  sample.provider = providerOf(session);
}

// Whether the sample carries the labels of its session already.
bool carriesLabels(const UsageSample& sample, const ParsedHarnessSession& session) {
  return sample.deviceID == session.session.deviceID && sample.harness == session.session.harness &&
         sample.provider == providerOf(session);
}

// The session's sample as the history stores it: the sample itself when it carries its labels (the
// collector's do), otherwise a labelled copy in `scratch`, whose strings keep their room from one
// call to the next.
const UsageSample& labelledSample(const UsageSample& sample, const ParsedHarnessSession& session,
                                  UsageSample& scratch) {
  if (carriesLabels(sample, session)) return sample;
  scratch = sample;
  labelWith(scratch, session);
  return scratch;
}

// Whether two sessions hand the history the same labelled samples.
bool sameLabelledUsage(const ParsedHarnessSession& a, const ParsedHarnessSession& b) {
  if (a.usage.size() != b.usage.size() || a.session.deviceID != b.session.deviceID ||
      a.session.harness != b.session.harness || providerOf(a) != providerOf(b)) {
    return false;
  }
  for (std::size_t i = 0; i < a.usage.size(); ++i) {
    const UsageSample& x = a.usage[i];
    const UsageSample& y = b.usage[i];
    if (!(x.id == y.id && x.sessionID == y.sessionID && x.timestamp == y.timestamp && x.tokensIn == y.tokensIn &&
          x.tokensOut == y.tokensOut && x.model == y.model && x.cacheRead == y.cacheRead &&
          x.cacheWrite == y.cacheWrite && x.cacheWriteHour == y.cacheWriteHour && x.fast == y.fast &&
          x.reportedUSD == y.reportedUSD)) {
      return false;
    }
  }
  return true;
}

// The length of each record of a history file in our compact form ("[" records joined by "," "]"),
// found by following strings and nesting; empty when the file is not in that form or does not hold
// `count` records.
std::vector<std::uint32_t> recordLengths(const ReadOnlyFile& input, std::size_t count) {
  std::vector<std::uint32_t> lengths;
  lengths.reserve(count);
  try {
    std::vector<char> chunk(1 << 20);
    std::uint64_t at = 0, start = 0;
    HistoryRecordScanner scanner;
    for (;;) {
      std::size_t got = input.readAt(at, chunk.data(), chunk.size());
      if (got == 0) break;
      for (std::size_t k = 0; k < got; ++k, ++at) {
        HistoryRecordScanner::Step step = scanner.next(chunk[k]);
        if (step == HistoryRecordScanner::Step::recordBegin) start = at;
        if (step == HistoryRecordScanner::Step::recordEnd)
          lengths.push_back(static_cast<std::uint32_t>(at - start + 1));
      }
    }
  } catch (const Error&) {
    return {};
  }
  if (lengths.size() != count) return {};
  return lengths;
}

// The records of the new history file, encoded or copied from the current one.
class RecordSource {
 public:
  // `before[i]` names the record of the current file that sample i equals once written (-1: none),
  // whose bytes are copied instead of encoded; `lengths` are the lengths of the current file's
  // records (empty: found by reading the file). `current` is the file as it was read and measured,
  // open: its records are copied from that very file, never from whatever the name points at now.
  RecordSource(std::shared_ptr<const ReadOnlyFile> current, const UsageList& samples,
               const std::vector<std::int64_t>& before, std::vector<std::uint32_t> lengths)
      : samples_(samples), before_(before), lengths_(std::move(lengths)), old_(std::move(current)) {
    copies_ = old_ && std::any_of(before.begin(), before.end(), [](std::int64_t b) { return b >= 0; });
    if (copies_ && lengths_.empty()) {
      std::int64_t records = 1 + *std::max_element(before.begin(), before.end());
      lengths_ = recordLengths(*old_, static_cast<std::size_t>(records));
      // A file that is not laid out as expected is encoded in full.
      if (lengths_.size() < static_cast<std::size_t>(records)) copies_ = false;
    }
    if (copies_) {
      starts_.resize(lengths_.size());
      std::uint64_t at = 1;  // after "["
      for (std::size_t k = 0; k < lengths_.size(); ++k) {
        starts_[k] = at;
        at += lengths_[k] + 1;  // the record and its ","
      }
    }
  }

  // Appends records [from, to) to `bytes`, each after a "," but the file's first, and their
  // lengths to `written`. Safe to call from several threads at once for different records.
  void append(std::size_t from, std::size_t to, std::string& bytes, std::vector<std::uint32_t>& written) const {
    std::string piece;
    JsonWriter writer(piece);
    for (std::size_t i = from; i < to; ++i) {
      if (i > 0) bytes += ',';
      std::int64_t source = copies_ ? before_[i] : -1;
      if (source >= 0) {
        // A run of records that follow each other in the old file is copied in one read.
        std::size_t run = 1;
        while (i + run < to && run < 4096 && before_[i + run] == source + static_cast<std::int64_t>(run)) ++run;
        auto first = static_cast<std::size_t>(source);
        std::uint64_t begin = starts_[first];
        std::uint64_t end = starts_[first + run - 1] + lengths_[first + run - 1];
        std::size_t offset = bytes.size();
        bytes.resize(offset + (end - begin));
        std::size_t filled = 0;
        while (filled < end - begin) {
          std::size_t got = old_->readAt(begin + filled, bytes.data() + offset + filled, (end - begin) - filled);
          if (got == 0) {
            throw Error("RavelindCollector.UsageHistory", 1, "The usage history changed while it was rewritten.");
          }
          filled += got;
        }
        written.insert(written.end(), lengths_.begin() + static_cast<std::ptrdiff_t>(first),
                       lengths_.begin() + static_cast<std::ptrdiff_t>(first + run));
        i += run - 1;  // a run stops at `to`: each block holds its own records only
        continue;
      }
      piece.clear();
      writer.value(samples_[i]);
      written.push_back(static_cast<std::uint32_t>(piece.size()));
      bytes += piece;
    }
  }

 private:
  const UsageList& samples_;
  const std::vector<std::int64_t>& before_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::uint64_t> starts_;
  bool copies_ = false;
  std::shared_ptr<const ReadOnlyFile> old_;
};

// Writes the history (see RecordSource) and returns the lengths of the new file's records; `stamp`
// is set to the new file's own.
//
// Encoding a year of history is most of the write, so blocks of `blockRecords` records are made
// on `threads` threads side by side, while the blocks of the round before are written in order.
// Nothing is committed before every sample is encoded, so an encoding failure leaves the file as
// it was.
std::vector<std::uint32_t> writeHistory(const std::filesystem::path& file, std::shared_ptr<const ReadOnlyFile> current,
                                        const UsageList& samples, const std::vector<std::int64_t>& before,
                                        std::vector<std::uint32_t> lengths, unsigned threads, std::size_t blockRecords,
                                        SessionFileStamp& stamp) {
  RecordSource source(std::move(current), samples, before, std::move(lengths));
  // The temporary file is removed, and the old one stays, when anything fails before the commit.
  AtomicFile out(file);
  struct Block {
    std::string bytes;
    std::vector<std::uint32_t> lengths;
  };
  blockRecords = std::max<std::size_t>(blockRecords, 1);
  const std::size_t blocks = (samples.size() + blockRecords - 1) / blockRecords;
  const std::size_t perRound = std::max(1u, threads);
  std::vector<Block> made(perRound), ready(perRound);
  std::size_t readyCount = 0;
  std::vector<std::uint32_t> written;
  written.reserve(samples.size());
  auto make = [&](std::size_t block, Block& into) {
    into.bytes.clear();
    into.lengths.clear();
    source.append(block * blockRecords, std::min(samples.size(), (block + 1) * blockRecords), into.bytes, into.lengths);
  };
  auto writeReady = [&] {
    for (std::size_t k = 0; k < readyCount; ++k) {
      out.write(ready[k].bytes);
      written.insert(written.end(), ready[k].lengths.begin(), ready[k].lengths.end());
    }
    readyCount = 0;
  };
  out.write("[");
  for (std::size_t round = 0; round < blocks; round += perRound) {
    std::size_t count = std::min(perRound, blocks - round);
    std::vector<std::future<void>> helpers;
    for (std::size_t k = 1; k < count; ++k) {
      helpers.push_back(std::async(std::launch::async, [&, k] { make(round + k, made[k]); }));
    }
    writeReady();
    make(round, made[0]);
    for (auto& helper : helpers) helper.get();
    std::swap(made, ready);
    readyCount = count;
  }
  writeReady();
  out.write("]");
  out.commit();
  stamp = out.committedStamp();
  return written;
}

}  // namespace

void appendLabelledUsage(std::vector<UsageSample>& out, const ParsedHarnessSession& parsed) {
  for (const UsageSample& sample : parsed.usage) labelWith(out.emplace_back(sample), parsed);
}

void labelUsage(ParsedHarnessSession& parsed) {
  for (UsageSample& sample : parsed.usage) labelWith(sample, parsed);
}

struct UsageHistoryCache::BatchOrder {
  struct Ref {
    std::string_view id;  // the sample's, viewed in place: sorting then never leaves the array
    std::uint32_t session, sample;
  };
  const std::vector<SessionPtr>& sessions;
  std::vector<Ref> refs;                            // by id; refs sharing an id in batch order
  std::unordered_set<std::string_view> sessionIDs;  // named by the samples

  explicit BatchOrder(const std::vector<SessionPtr>& list) : sessions(list) {
    std::size_t count = 0;
    for (const SessionPtr& session : list) count += session->usage.size();
    refs.reserve(count);
    sessionIDs.reserve(list.size());
    // Equal ids are ordered by their place in the batch, which is what a stable sort gives,
    // sorting in place without a stable sort's buffer.
    auto byID = [](const Ref& a, const Ref& b) {
      int order = a.id.compare(b.id);
      if (order != 0) return order < 0;
      return a.session != b.session ? a.session < b.session : a.sample < b.sample;
    };
    for (std::uint32_t s = 0; s < list.size(); ++s) {
      const auto& usage = list[s]->usage;
      std::size_t first = refs.size();
      for (std::uint32_t k = 0; k < usage.size(); ++k) {
        refs.push_back({usage[k].id, s, k});
        if (k == 0 || usage[k].sessionID != usage[k - 1].sessionID) sessionIDs.insert(usage[k].sessionID);
      }
      auto from = refs.begin() + static_cast<std::ptrdiff_t>(first);
      if (!std::is_sorted(from, refs.end(), byID)) std::sort(from, refs.end(), byID);
    }
    // Sorted a session at a time above, in small sorts. Sample ids mostly start with their
    // session's id, and the sessions come in id order, so those samples are usually in order
    // already; the rest (a sub-agent's samples folded into its parent) are sorted apart and merged
    // in. The result is the one full sort would give: the order is total.
    auto ownEnd = std::stable_partition(refs.begin(), refs.end(), [&](const Ref& ref) {
      const std::string& session = list[ref.session]->session.id;
      return ref.id.size() > session.size() && ref.id.starts_with(session) && ref.id[session.size()] == ':';
    });
    if (std::is_sorted(refs.begin(), ownEnd, byID)) {
      std::sort(ownEnd, refs.end(), byID);
      std::inplace_merge(refs.begin(), ownEnd, refs.end(), byID);
    } else {
      std::sort(refs.begin(), refs.end(), byID);
    }
  }

  const UsageSample& raw(const Ref& ref) const { return sessions[ref.session]->usage[ref.sample]; }
  UsageSample labelled(const Ref& ref) const {
    UsageSample sample = raw(ref);
    labelWith(sample, *sessions[ref.session]);
    return sample;
  }
  // The end of the group of refs that share refs[j]'s id.
  std::size_t groupEnd(std::size_t j) const {
    std::size_t end = j + 1;
    while (end < refs.size() && refs[end].id == refs[j].id) ++end;
    return end;
  }
  // The ref of the group [j, end) whose sample dedupeUsageSamples keeps among the batch's own (the
  // first of equal ones). The labels play no part in the choice, so no labelled copy is made.
  std::size_t winner(std::size_t j, std::size_t end) const {
    std::size_t best = j;
    for (std::size_t k = j + 1; k < end; ++k) {
      if (replacesInDedupe(raw(refs[k]), raw(refs[best]))) best = k;
    }
    return best;
  }
};

// Tells the reading of a file which of its records the batch replaces, and what the record that
// takes each one's place looks like once written, so that the reading keeps none of them.
class UsageHistoryCache::FileReplacements : public UsageHistory::Replacements {
 public:
  explicit FileReplacements(const BatchOrder& batch) : batch_(batch) { writer_.emplace(bytes_); }

  std::string_view replacement(std::string_view id) override {
    std::uint32_t record = records_++;
    const auto& refs = batch_.refs;
    if (record == 0) {
      // A later run of the file starts anywhere in the batch.
      auto byID = [](const BatchOrder::Ref& ref, std::string_view x) { return ref.id < x; };
      cursor_ = static_cast<std::size_t>(std::lower_bound(refs.begin(), refs.end(), id, byID) - refs.begin());
    }
    while (cursor_ < refs.size() && refs[cursor_].id < id) ++cursor_;  // the ids come in order
    atAsked_ = cursor_ < refs.size() && refs[cursor_].id == id;
    if (!atAsked_ || !encodeWinner(cursor_)) return {};
    asked_.push_back({cursor_, record});
    return bytes_;
  }

  std::string_view nextReplacement(std::string_view& id) override {
    if (records_ == 0) return {};
    std::size_t group = atAsked_ ? batch_.groupEnd(cursor_) : cursor_;
    if (group >= batch_.refs.size() || !encodeWinner(group)) return {};
    next_ = group;
    id = batch_.refs[group].id;
    return bytes_;
  }

  void takeNext() override {
    cursor_ = next_;
    atAsked_ = true;
    asked_.push_back({next_, records_++});
  }

  bool replaces(const UsageSample& record) override { return batch_.sessionIDs.contains(record.sessionID); }

  // first: the index in the file of the first record this reading was asked about.
  void appendEqualRecords(const std::vector<UsageHistory::Fate>& fates, std::size_t first,
                          std::vector<EqualRecord>& equal) const {
    for (EqualRecord asked : asked_) {
      asked.record += static_cast<std::uint32_t>(first);
      if (fates[asked.record] == UsageHistory::Fate::replacedByItsEqual) equal.push_back(asked);
    }
  }

 private:
  // Puts the bytes of the winner of the batch group starting at `group` into bytes_; false when it
  // cannot be encoded (no record equals it then, and the merge meets the sample again and fails).
  bool encodeWinner(std::size_t group) {
    const BatchOrder::Ref& winner = batch_.refs[batch_.winner(group, batch_.groupEnd(group))];
    const UsageSample& sample = labelledSample(batch_.raw(winner), *batch_.sessions[winner.session], scratch_);
    bytes_.clear();
    try {
      writer_->value(sample);
    } catch (const Error&) {
      writer_.emplace(bytes_);
      bytes_.clear();
      return false;
    }
    return true;
  }

  const BatchOrder& batch_;
  std::size_t cursor_ = 0;
  bool atAsked_ = false;  // refs[cursor_] has the id of the record asked about last
  std::size_t next_ = 0;  // the group nextReplacement offered
  std::uint32_t records_ = 0;
  UsageSample scratch_;
  std::string bytes_;
  std::optional<JsonWriter> writer_;
  std::vector<EqualRecord> asked_;  // groups given a replacement, with the record asked about
};

bool UsageHistoryCache::Window::sameAt(Date now) const {
  Date oldest = now - UsageHistory::kRetention;
  if (oldestKept && *oldestKept < oldest) return false;
  if (newestKept && *newestKept > now) return false;
  if (newestTooOld && *newestTooOld >= oldest) return false;
  if (oldestTooNew && *oldestTooNew <= now) return false;
  return true;
}

const UsageSample& UsageHistoryCache::unlabelled(const Kept& kept) const {
  return kept.session == kStored ? (*stored_)[kept.sample] : sessions_[kept.session]->usage[kept.sample];
}

UsageSample UsageHistoryCache::materialize(const Kept& kept) const {
  if (kept.session == kStored) return (*stored_)[kept.sample];
  const ParsedHarnessSession& session = *sessions_[kept.session];
  UsageSample sample = session.usage[kept.sample];
  labelWith(sample, session);
  return sample;
}

// Whether `sample` is the kept sample (inFile: once both are written to the file).
bool UsageHistoryCache::equalsKept(const UsageSample& sample, const Kept& kept, bool inFile) const {
  const UsageSample& x = unlabelled(kept);
  bool labels;
  if (kept.session == kStored) {
    labels = sample.deviceID == x.deviceID && sample.harness == x.harness && sample.provider == x.provider;
  } else {
    labels = carriesLabels(sample, *sessions_[kept.session]);
  }
  bool time = inFile ? wholeSeconds(sample.timestamp) == wholeSeconds(x.timestamp) : sample.timestamp == x.timestamp;
  return labels && time && sample.id == x.id && sample.sessionID == x.sessionID && sample.tokensIn == x.tokensIn &&
         sample.tokensOut == x.tokensOut && sample.model == x.model && sample.cacheRead == x.cacheRead &&
         sample.cacheWrite == x.cacheWrite && sample.cacheWriteHour == x.cacheWriteHour && sample.fast == x.fast &&
         sample.reportedUSD == x.reportedUSD;
}

bool UsageHistoryCache::sameBatch(const std::vector<SessionPtr>& sessions) const {
  if (sessions.size() != sessions_.size()) return false;
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    if (sessions[i] == sessions_[i]) continue;
    if (sessions[i]->session.id != sessions_[i]->session.id || !sameLabelledUsage(*sessions[i], *sessions_[i]))
      return false;
  }
  return true;
}

UsageList UsageHistoryCache::merge(const std::filesystem::path& file, std::vector<SessionPtr> sessions, Date now) {
  UsageList list = startMerge(file, std::move(sessions), now);
  finishWrite();
  return list;
}

void UsageHistoryCache::finishWrite() {
  if (!writing_.valid()) return;
  try {
    Written written = writing_.get();
    recordLengths_ = std::move(written.recordLengths);
    stamp_ = std::move(written.stamp);
  } catch (...) {
    recordLengths_.clear();
    throw;  // known_ stays false: the next merge reads the file
  }
  known_ = true;
}

UsageList UsageHistoryCache::startMerge(const std::filesystem::path& file, std::vector<SessionPtr> sessions, Date now) {
  if (writing_.valid()) {
    // Left unfinished by a collection that failed on the way: its failure was not this merge's,
    // and a failed write left known_ false, which this merge handles.
    try {
      finishWrite();
    } catch (const std::exception&) {
    }
  }
  toWrite_.reset();
  recovery_.reset();
  {
    // Looking by name is enough to tell that nothing changed: any writer replaces the file, which
    // gives it a new identity.
    std::optional<SessionFileStamp> stamp = fileStamp(file);
    bool fileAsLeft = known_ && file == file_ && stamp && stamp == stamp_;
    if (fileAsLeft && settled_ && window_.sameAt(now) && sameBatch(sessions)) {
      lastPath_ = Path::unchanged;
      sessions_ = std::move(sessions);  // the same samples; holding the newer objects frees the older ones
      return result_;
    }
  }
  const bool wasKnown = known_ && file == file_;
  known_ = false;  // until this merge has succeeded
  result_ = {};    // a mirror may still hold it; the cache need not
  // From here to the end of the write no other process writes the history: what is read, what is
  // copied from it and the stamp kept afterwards all describe one file.
  UsageHistory history(file, parseBatchBytes_);
  FileLock lock = history.lock();
  AtomicFile::removeLeftovers(file);
  std::shared_ptr<const ReadOnlyFile> current;
  try {
    current = std::make_shared<const ReadOnlyFile>(file, ReadOnlyFile::Links::refuse);
  } catch (const Error& failure) {
    // Only a missing file is an empty history; one that cannot be read must not be replaced.
    if (failure.domain() != "system" || failure.code() != ENOENT) throw;
  }
  const bool noFile = !current;
  const bool fileAsLeft = wasKnown && current && current->stamp() == stamp_;
  UsageList merged;
  std::optional<UsageHistory::Stored> exact;
  std::vector<EqualRecord> equalRecords;
  std::optional<BatchOrder> batch(std::in_place, sessions);
  if (!fileAsLeft && !noFile) {
    // A file as this program writes it (the usual case when a collector starts) is taken in as
    // the list of the previous merge: merged from memory, without the file merge's copies of the
    // whole batch and history. The records the batch replaces are not kept.
    std::deque<FileReplacements> runs;  // each stays where it is made: its writer holds its buffer
    std::vector<UsageHistory::Replacements*> parts;
    for (unsigned k = 0; k < threads_; ++k) parts.push_back(&runs.emplace_back(*batch));
    exact = history.readExact(*current, parts);
    if (exact) {
      // The runs follow each other in the file and in the batch, so the groups stay in order.
      for (std::size_t k = 0; k < runs.size(); ++k) {
        runs[k].appendEqualRecords(exact->fates, exact->partStarts[k], equalRecords);
      }
    }
  }
  if (fileAsLeft) {
    merged = mergeInMemory(*batch, now, false, {});
    lastPath_ = Path::inMemory;
  } else if (noFile) {
    // No history yet: merged in memory from an empty one, which saves the file merge's copies of
    // the whole batch. Without old bytes the file is written whatever the result.
    file_ = file;
    merged_.clear();
    stored_ = std::make_shared<const std::vector<UsageSample>>();
    recordLengths_.clear();
    merged = mergeInMemory(*batch, now, true, {});
    lastPath_ = Path::inMemory;
  } else if (exact) {
    file_ = file;
    stored_ = std::make_shared<const std::vector<UsageSample>>(std::move(exact->samples));
    recordLengths_ = std::move(exact->recordLengths);
    merged_.clear();
    merged_.reserve(exact->fates.size());
    std::uint32_t next = 0;
    for (UsageHistory::Fate fate : exact->fates) {
      merged_.push_back(fate == UsageHistory::Fate::kept ? Kept{kStored, next++} : Kept{kReplaced, 0});
    }
    exact.reset();
    sessions_.clear();
    merged = mergeInMemory(*batch, now, false, equalRecords);
    lastPath_ = Path::inMemory;
  } else {
    batch.reset();
    std::vector<UsageSample> labelled;
    for (const SessionPtr& session : sessions) appendLabelledUsage(labelled, *session);
    current.reset();  // the file merge reads and writes on its own, under the same lock
    keepFromFileMerge(sessions, history.mergeWhileLocked(std::move(labelled), now, &recovery_));
    merged = listOf(sessions, merged_, stored_);
    recordLengths_.clear();  // found by reading the file when a later merge copies from it
    settled_ = false;        // the next merge of the same batch works from the list in memory once
    window_ = Window{};
    lastPath_ = Path::fromFile;
  }
  batch.reset();  // it views `sessions`, which the cache keeps from here
  file_ = file;
  sessions_ = std::move(sessions);
  result_ = std::move(merged);
  if (toWrite_) {
    // The thread holds its own share of the list and the cache's record lengths until finishWrite.
    // The lock goes with it: the file is ours until it is written.
    writing_ = std::async(
        std::launch::async, [file, current = std::move(current), lock = std::move(lock), list = result_,
                             before = std::move(*toWrite_), lengths = std::move(recordLengths_), threads = threads_,
                             // about a parse batch of bytes: 2,048 records a megabyte
                             blockRecords = parseBatchBytes_ / 512]() mutable {
          Written written;
          written.recordLengths = writeHistory(file, std::move(current), list, before, std::move(lengths), threads,
                                               blockRecords, written.stamp);
          return written;
        });
    toWrite_.reset();
    recordLengths_.clear();
  } else {
    stamp_ = fileStamp(file);  // under the lock: the file this merge left
    known_ = stamp_.has_value();
  }
  return result_;
}

// The merged list as references into the batch where a batch sample is the one kept.
void UsageHistoryCache::keepFromFileMerge(const std::vector<SessionPtr>& sessions,
                                          const std::vector<UsageSample>& merged) {
  std::unordered_map<std::string_view, std::vector<Kept>> byID;
  for (std::uint32_t s = 0; s < sessions.size(); ++s) {
    const auto& usage = sessions[s]->usage;
    for (std::uint32_t k = 0; k < usage.size(); ++k) byID[usage[k].id].push_back({s, k});
  }
  sessions_ = sessions;
  std::vector<UsageSample> stored;
  merged_.clear();
  merged_.reserve(merged.size());
  for (const UsageSample& sample : merged) {
    std::optional<Kept> found;
    if (auto candidates = byID.find(sample.id); candidates != byID.end()) {
      for (const Kept& kept : candidates->second) {
        if (equalsKept(sample, kept, false)) {
          found = kept;
          break;
        }
      }
    }
    if (!found) {
      found = Kept{kStored, static_cast<std::uint32_t>(stored.size())};
      stored.push_back(sample);
    }
    merged_.push_back(*found);
  }
  stored_ = std::make_shared<const std::vector<UsageSample>>(std::move(stored));
}

// The samples `kept` names, labelled, in its order. A batch sample that carries its session's labels
// already (the collector's do) is referred to where it is; any other is held as a labelled copy.
UsageList UsageHistoryCache::listOf(const std::vector<SessionPtr>& sessions, const std::vector<Kept>& kept,
                                    const std::shared_ptr<const std::vector<UsageSample>>& stored) {
  struct Keeper {
    std::vector<SessionPtr> sessions;
    std::shared_ptr<const std::vector<UsageSample>> stored;
    std::deque<UsageSample> labelled;  // a deque: its samples stay where they are as it grows
  };
  auto keeper = std::make_shared<Keeper>(Keeper{sessions, stored, {}});
  std::vector<const UsageSample*> list;
  list.reserve(kept.size());
  for (const Kept& k : kept) {
    if (k.session == kStored) {
      list.push_back(&(*stored)[k.sample]);
      continue;
    }
    const ParsedHarnessSession& session = *sessions[k.session];
    const UsageSample& sample = session.usage[k.sample];
    if (carriesLabels(sample, session)) {
      list.push_back(&sample);
    } else {
      UsageSample& copy = keeper->labelled.emplace_back(sample);
      labelWith(copy, session);
      list.push_back(&copy);
    }
  }
  return UsageList(std::move(list), std::move(keeper));
}

// UsageHistory::merge over the list the file holds (merged_, as the file gives it back) instead of
// the file's bytes, with the same steps: drop the stored samples of the batch's sessions, collapse
// samples sharing an id (stored first, then the batch in its order), keep the retention window,
// sort by id, and write only when the content changed. Records equal to one of the file are copied
// from it instead of encoded again.
UsageList UsageHistoryCache::mergeInMemory(const BatchOrder& batch, Date now, bool write,
                                           const std::vector<EqualRecord>& equalRecords) {
  const auto& order = batch.refs;
  using Ref = BatchOrder::Ref;
  // The previous samples that may stay: those of sessions the batch does not bring.
  // Neighbours in id order are mostly of one session, so the answer for the last session is kept.
  std::vector<bool> candidate(merged_.size());
  std::size_t candidates = 0;
  std::optional<std::string_view> lastSession;
  bool lastInBatch = false;
  for (std::size_t i = 0; i < merged_.size(); ++i) {
    if (merged_[i].session == kReplaced) continue;
    const std::string& session = unlabelled(merged_[i]).sessionID;
    if (session != lastSession) {
      lastSession = session;
      lastInBatch = batch.sessionIDs.contains(session);
    }
    if (!lastInBatch) {
      candidate[i] = true;
      ++candidates;
    }
  }

  const Date oldest = now - UsageHistory::kRetention;
  Window window;
  bool settled = true;
  // The list is decided as references and handed out as a list of references. At most every
  // candidate and every id of the batch: reserved once, the lists are never regrown.
  const std::size_t most = candidates + order.size();
  std::vector<Kept> kept;            // the merged list, as references into the new batch
  std::vector<UsageSample> stored;   // kept's samples that are no batch sample
  std::vector<std::int64_t> before;  // per merged sample: the equal record of the file, or -1
  kept.reserve(most);
  before.reserve(most);
  // Whether a sample of this date stays, noting where the window's edges fall. Asked before a
  // sample is made, so one that leaves is never copied.
  auto admit = [&](Date timestamp) {
    if (timestamp < oldest) {
      if (!window.newestTooOld || timestamp > *window.newestTooOld) window.newestTooOld = timestamp;
      return false;
    }
    if (timestamp > now) {
      if (!window.oldestTooNew || timestamp < *window.oldestTooNew) window.oldestTooNew = timestamp;
      return false;
    }
    if (!window.oldestKept || timestamp < *window.oldestKept) window.oldestKept = timestamp;
    if (!window.newestKept || timestamp > *window.newestKept) window.newestKept = timestamp;
    return true;
  };
  auto keepBatch = [&](const Ref& ref, std::int64_t inFile) {
    kept.push_back({ref.session, ref.sample});
    before.push_back(inFile);
  };
  auto keepStored = [&](UsageSample&& sample, std::int64_t inFile) {
    kept.push_back({kStored, static_cast<std::uint32_t>(stored.size())});
    stored.push_back(std::move(sample));
    before.push_back(inFile);
  };
  UsageSample scratch;  // for a batch sample without its labels (see labelledSample)
  auto equal = equalRecords.begin();
  auto equalRecordOf = [&](std::size_t group) -> std::int64_t {
    while (equal != equalRecords.end() && equal->group < group) ++equal;
    return equal != equalRecords.end() && equal->group == group ? static_cast<std::int64_t>(equal->record) : -1;
  };

  std::size_t i = 0, j = 0;
  std::vector<UsageSample> group;
  for (;;) {
    while (i < merged_.size() && merged_[i].session == kReplaced) ++i;  // placed by equalRecords
    if (i == merged_.size() && j == order.size()) break;
    // A collector hands the same session objects from one collection to the next: a previous
    // sample that is the very string the batch names needs no comparing.
    const std::string* previousID = i < merged_.size() ? &unlabelled(merged_[i]).id : nullptr;
    bool sameID = previousID && j < order.size() && previousID->data() == order[j].id.data();
    bool storedFirst = j == order.size() || (previousID && !sameID && *previousID < order[j].id);
    if (storedFirst) {
      // Stored samples of the batch's sessions are replaced by the batch as a whole.
      if (candidate[i]) {
        Date timestamp = wholeSeconds(unlabelled(merged_[i]).timestamp);
        if (admit(timestamp)) {
          UsageSample sample = materialize(merged_[i]);
          sample.timestamp = timestamp;
          keepStored(std::move(sample), static_cast<std::int64_t>(i));
        }
      }
      ++i;
      continue;
    }
    std::string_view id = order[j].id;
    std::size_t end = batch.groupEnd(j);
    bool storedHere = previousID && (sameID || *previousID == id);
    bool storedCandidate = storedHere && candidate[i];
    if (!storedCandidate) {
      const Ref& winner = order[batch.winner(j, end)];
      if (admit(batch.raw(winner).timestamp)) {
        std::int64_t inFile = -1;
        if (!storedHere) {
          inFile = equalRecordOf(j);
        } else {
          // The same sample of the same session object is the same record.
          bool same = merged_[i].session < sessions_.size() &&
                      sessions_[merged_[i].session] == batch.sessions[winner.session] &&
                      merged_[i].sample == winner.sample;
          if (same || equalsKept(labelledSample(batch.raw(winner), *batch.sessions[winner.session], scratch),
                                 merged_[i], true)) {
            inFile = static_cast<std::int64_t>(i);
          }
        }
        keepBatch(winner, inFile);
      }
    } else {
      group.clear();
      group.push_back(materialize(merged_[i]));
      group.back().timestamp = wholeSeconds(group.back().timestamp);
      for (std::size_t k = j; k < end; ++k) group.push_back(batch.labelled(order[k]));
      UsageSample winner = std::move(dedupeUsageSamples(group).front());
      std::optional<Ref> ref;
      bool fromStore = winner == group.front();
      if (!fromStore) {
        for (std::size_t k = j; k < end && !ref; ++k) {
          if (winner == group[k - j + 1]) ref = order[k];
        }
      }
      if (admit(winner.timestamp)) {
        std::int64_t inFile = equalsKept(winner, merged_[i], true) ? static_cast<std::int64_t>(i) : -1;
        if (ref) {
          keepBatch(*ref, inFile);
        } else {
          keepStored(std::move(winner), inFile);
        }
      } else if (fromStore) {
        // A stored sample that beat the batch's and then left the window is gone from the file,
        // so the same batch merged again would let the batch's sample in: not settled yet.
        settled = false;
      }
    }
    if (storedHere) ++i;
    j = end;
  }

  bool changed = write || kept.size() != merged_.size() || std::find(before.begin(), before.end(), -1) != before.end();
  if (changed) toWrite_ = std::move(before);
  stored_ = std::make_shared<const std::vector<UsageSample>>(std::move(stored));
  UsageList merged = listOf(batch.sessions, kept, stored_);
  merged_ = std::move(kept);
  window_ = window;
  settled_ = settled;
  return merged;
}

}  // namespace ravelind
