#include "collect/usage_history.h"

#include <algorithm>
#include <cstdint>
#include <future>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

#include "collect/history_record_scanner.h"
#include "json/codec.h"
#include "json/date.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/file_stamp.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

bool idLess(const UsageSample& a, const UsageSample& b) { return a.id < b.id; }

// The whole file in a buffer the JSON parser can read in place, read from one descriptor;
// nothing when there is no file. A file that exists but cannot be read (a read error, no access,
// a link or anything but a regular file in its place) throws: it must not be taken for an empty
// history and replaced.
std::optional<simdjson::padded_string> readWholeFile(const std::filesystem::path& file) {
  std::optional<ReadOnlyFile> reader = openIfPresent(file, ReadOnlyFile::Links::refuse);
  if (!reader) return std::nullopt;
  simdjson::padded_string bytes(static_cast<std::size_t>(reader->size()));
  std::size_t filled = reader->readFully(0, bytes.data(), bytes.size());
  // Shrank while being read: compare and decode what is there.
  if (filled < bytes.size()) return simdjson::padded_string(bytes.data(), filled);
  return bytes;
}

// The stored samples, or nothing when the bytes are not an array of valid records.
std::optional<std::vector<UsageSample>> decodeWhole(const simdjson::padded_string& bytes) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(bytes).get(root) != simdjson::SUCCESS) return std::nullopt;
  try {
    return JsonCodec<std::vector<UsageSample>>::decode(root);
  } catch (const DecodeFailure&) {
    return std::nullopt;
  }
}

// The same result, decoded a batch of records at a time.
//
// A parse of the whole file makes the parser take memory well beyond the file's size (measured: the
// peak of a merge over a 90 MB history fell from 364 MB to 202 MB with 1 MB pieces), and touching
// that fresh memory was most of the cost of a merge.
// The file is cut after a "}" that is followed by ",{" about every batchBytes, and each piece is
// parsed as an array of its own, in place: the "," before it and the "," after it are replaced by
// "[" and "]" for the parse and put back afterwards. A cut is only trusted when its piece parses: a
// cut inside a string leaves that string unterminated and a cut inside a nested value leaves it
// unclosed, so both fail to parse. Then the whole file is parsed at once and decides; a file that
// is not our compact form is never cut and parses whole too.
std::optional<std::vector<UsageSample>> decodeStored(simdjson::padded_string& bytes, std::size_t batchBytes) {
  std::string_view text(bytes.data(), bytes.size());
  std::size_t last = text.find_last_not_of(" \t\r\n");
  if (text.empty() || text.front() != '[' || last == 0 || last == std::string_view::npos || text[last] != ']') {
    return decodeWhole(bytes);
  }
  std::vector<UsageSample> samples;
  simdjson::dom::parser parser;
  std::size_t open = 0;  // the "[" or "," before the piece
  while (true) {
    std::size_t close = last;  // the "]" or "," after the piece
    if (last - open > batchBytes) {
      std::size_t found = text.find("},{", open + batchBytes);
      if (found != std::string_view::npos) close = found + 1;
    }
    // The bytes after the piece stay readable (the rest of the file and the padding), which is
    // what the parser needs; it never looks at them.
    char* first = bytes.data() + open;
    char* end = bytes.data() + close;
    const char before = *first, after = *end;
    *first = '[';
    *end = ']';
    simdjson::dom::array records;
    bool parsed = parser.parse(first, close - open + 1, false).get(records) == simdjson::SUCCESS;
    *first = before;
    *end = after;
    if (!parsed) return decodeWhole(bytes);
    try {
      if (samples.empty()) {
        // Room for the whole file at the density of the first piece, so the list is not regrown.
        samples.reserve(records.size() * (text.size() / (close - open + 1) + 1) + 64);
      }
      for (JsonElement record : records) samples.push_back(JsonCodec<UsageSample>::decode(record));
    } catch (const DecodeFailure&) {
      return std::nullopt;  // the cut was sound (its piece parsed), so this record really is invalid
    }
    if (close == last) return samples;
    open = close;
  }
}

// What a damaged file still holds: every record that decodes on its own. Records are found by
// following strings and nesting from the opening "[", as the file writes them; a record that does
// not parse or decode (a harness name this version does not know, a date it does not read) is
// lost, and so is an unfinished record at a truncated end. `damaged` tells whether anything of the
// file was not taken: lost records, a byte-order mark, bytes after the array, no array at all.
struct Recovered {
  std::vector<UsageSample> samples;
  std::size_t lost = 0;
  bool damaged = true;
};

Recovered recoverRecords(std::string_view text) {
  Recovered out;
  const bool bom = text.starts_with("\xEF\xBB\xBF");
  if (bom) text.remove_prefix(3);
  std::size_t at = text.find_first_not_of(" \t\r\n");
  if (at == std::string_view::npos) {
    out.damaged = bom;  // an empty file holds nothing to lose
    return out;
  }
  if (text[at] != '[') return out;
  bool stray = false;  // a value in the array that is not a record
  simdjson::dom::parser parser;
  simdjson::padded_string record;
  HistoryRecordScanner scanner;
  std::size_t start = 0, end = text.size();
  for (std::size_t k = at; k < text.size(); ++k) {
    const char c = text[k];
    const bool between = scanner.depth() == 1 && !scanner.inString();
    HistoryRecordScanner::Step step = scanner.next(c);
    if (step == HistoryRecordScanner::Step::recordBegin) {
      start = k;
    } else if (step == HistoryRecordScanner::Step::recordEnd) {
      record = simdjson::padded_string(text.substr(start, k - start + 1));
      simdjson::dom::element element;
      if (c != '}' || parser.parse(record).get(element) != simdjson::SUCCESS) {
        ++out.lost;
      } else {
        try {
          out.samples.push_back(JsonCodec<UsageSample>::decode(element));
        } catch (const DecodeFailure&) {
          ++out.lost;
        }
      }
    } else if (step == HistoryRecordScanner::Step::arrayEnd) {
      end = k + 1;
      break;
    } else if (between && c != ',' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      stray = true;  // a number, a string, a literal: a value that is no record
    }
  }
  const int depth = scanner.depth();
  if (depth >= 2) ++out.lost;  // cut off in the middle of a record
  bool whole = depth == 0 && text.find_first_not_of(" \t\r\n", end) == std::string_view::npos;
  out.damaged = bom || stray || !whole || out.lost > 0;
  return out;
}

// Combines sorted, id-unique stored samples with the batch; the result is sorted and id-unique.
//
// Equivalent to de-duplicating "stored, then batch" as one list: a group of samples sharing an id
// holds at most one stored sample, and it comes first, so only the groups the batch touches need
// the de-duplication, and the untouched stored samples keep their order.
std::vector<UsageSample> combine(std::vector<UsageSample> stored, std::vector<UsageSample> batch) {
  // Find every stored sample the batch contests before moving any out: the search needs their ids.
  std::vector<std::size_t> takenIndexes;
  for (const UsageSample& sample : batch) {
    auto found = std::lower_bound(stored.begin(), stored.end(), sample, idLess);
    if (found != stored.end() && found->id == sample.id) {
      takenIndexes.push_back(static_cast<std::size_t>(found - stored.begin()));
    }
  }
  std::sort(takenIndexes.begin(), takenIndexes.end());
  takenIndexes.erase(std::unique(takenIndexes.begin(), takenIndexes.end()), takenIndexes.end());

  std::vector<UsageSample> contested;
  contested.reserve(takenIndexes.size() + batch.size());
  if (!takenIndexes.empty()) {
    std::size_t kept = takenIndexes.front();
    auto next = takenIndexes.begin();
    for (std::size_t index = kept; index < stored.size(); ++index) {
      if (next != takenIndexes.end() && *next == index) {
        contested.push_back(std::move(stored[index]));
        ++next;
      } else {
        stored[kept++] = std::move(stored[index]);
      }
    }
    stored.resize(kept);
  }
  std::move(batch.begin(), batch.end(), std::back_inserter(contested));
  std::vector<UsageSample> winners = dedupeUsageSamples(std::move(contested));
  std::sort(winners.begin(), winners.end(), idLess);

  // Merged from the back into the stored list itself: its capacity usually has room already
  // (the contested samples left it), and a second list the size of the history is not needed.
  std::size_t i = stored.size(), j = winners.size();
  stored.resize(stored.size() + winners.size());
  for (std::size_t k = stored.size(); j > 0;) {
    if (i > 0 && winners[j - 1].id < stored[i - 1].id) {
      stored[--k] = std::move(stored[--i]);
    } else {
      stored[--k] = std::move(winners[--j]);
    }
  }
  return stored;
}

bool sortedWithUniqueIds(const std::vector<UsageSample>& samples) {
  return std::adjacent_find(samples.begin(), samples.end(),
                            [](const UsageSample& a, const UsageSample& b) { return !(a.id < b.id); }) == samples.end();
}

// Takes the new file content piece by piece and compares it with the old bytes on the way. Nothing
// is kept while the two agree, so an unchanged history costs no second copy of the file; from the
// first difference on, the equal prefix and the rest go into an atomic file as they come. An
// exception before `finish` leaves the old file untouched (the temporary file is removed).
class ChangedFileWriter {
 public:
  ChangedFileWriter(std::filesystem::path file, std::optional<std::string_view> old)
      : file_(std::move(file)), old_(old.value_or(std::string_view())), hadOld_(old.has_value()) {}

  void add(std::string_view piece) {
    if (!out_) {
      if (old_.substr(matched_, piece.size()) == piece) {
        matched_ += piece.size();
        return;
      }
      open();
    }
    pending_ += piece;
    if (pending_.size() >= kFlushBytes) {
      out_->write(pending_);
      pending_.clear();
    }
  }

  // Replaces the file unless the content equals the old bytes.
  void finish() {
    if (!out_) {
      if (hadOld_ && matched_ == old_.size()) return;
      open();  // a first write, or the new content is a prefix of the old
    }
    out_->write(pending_);
    out_->commit();
  }

 private:
  static constexpr std::size_t kFlushBytes = 256 * 1024;

  void open() {
    createDirectories(file_.parent_path());
    out_.emplace(file_);
    out_->write(old_.substr(0, matched_));
  }

  std::filesystem::path file_;
  std::string_view old_;
  bool hadOld_;
  std::size_t matched_ = 0;
  std::optional<AtomicFile> out_;
  std::string pending_;
};

// What reading one run of records gives: the records' part of `Stored`, and the first and last id,
// against which the neighbouring runs are checked.
struct RunRead {
  UsageHistory::Stored stored;
  std::string firstID, lastID;
};

// Reads the records of bytes [begin, end) of the file: whole records joined by ",", after the "["
// when `opens` and before the final "]" when `closes`. Nothing on any doubt (see readExact).
std::optional<RunRead> readRun(const ReadOnlyFile& reader, std::uint64_t begin, std::uint64_t end, bool opens,
                               bool closes, std::size_t batchBytes, UsageHistory::Replacements* replacements) {
  using Fate = UsageHistory::Fate;
  try {
    RunRead run;
    UsageHistory::Stored& stored = run.stored;
    simdjson::dom::parser parser;
    std::string piece;  // "[" + records + "]" of the current piece, then padding for the parser
    std::string encoded;
    JsonWriter writer(encoded);
    bool anyRecord = false;
    std::string pending;  // bytes read and not yet parsed: records separated by ","
    std::uint64_t offset = begin;
    bool first = opens;
    std::size_t want = batchBytes + 1;
    for (;;) {
      // Top up to at least `want` bytes (or to the end of the run).
      while (pending.size() < want && offset < end) {
        std::size_t start = pending.size();
        pending.resize(start + static_cast<std::size_t>(std::min<std::uint64_t>(want, end - offset)));
        std::size_t got = reader.readAt(offset, pending.data() + start, pending.size() - start);
        pending.resize(start + got);
        if (got == 0) return std::nullopt;  // shrank while read: let the file merge decide
        offset += got;
      }
      if (first) {
        if (pending.empty() || pending.front() != '[') return std::nullopt;
        pending.erase(0, 1);
        first = false;
      }
      // Records that are exactly the bytes the replacements expect next are taken unparsed: in a
      // history the batch is merged into again and again, most records are the batch's samples.
      if (replacements && anyRecord) {
        std::size_t taken = 0;
        for (;;) {
          std::string_view id;
          std::string_view expected = replacements->nextReplacement(id);
          std::size_t after = taken + expected.size();
          // A record followed by "," is whole; the run's last one is left to the parse.
          if (expected.empty() || !(run.lastID < id) || after >= pending.size() || pending[after] != ',' ||
              pending.compare(taken, expected.size(), expected) != 0) {
            break;
          }
          replacements->takeNext();
          run.lastID.assign(id);
          stored.recordLengths.push_back(static_cast<std::uint32_t>(expected.size()));
          stored.fates.push_back(Fate::replacedByItsEqual);
          taken = after + 1;
        }
        if (taken > 0) {
          pending.erase(0, taken);
          continue;
        }
      }
      bool last = offset == end;
      std::size_t cut;  // records end before it
      if (last) {
        if (closes && (pending.empty() || pending.back() != ']')) return std::nullopt;
        cut = closes ? pending.size() - 1 : pending.size();
      } else {
        std::size_t found = pending.rfind("},{");
        if (found == std::string::npos) {
          want = pending.size() * 2;  // a record longer than a batch: read on
          if (want > (std::size_t{64} << 20)) return std::nullopt;
          continue;
        }
        cut = found + 1;
      }
      if (cut == 0) {
        // "[]" alone is the empty list; a run of its own always holds a record.
        if (anyRecord || !last || !opens || !closes) return std::nullopt;
        return run;
      }
      piece.assign("[");
      piece.append(pending, 0, cut);
      piece.push_back(']');
      std::size_t length = piece.size();
      piece.append(simdjson::SIMDJSON_PADDING, ' ');
      simdjson::dom::array records;
      if (parser.parse(piece.data(), length, false).get(records) != simdjson::SUCCESS) return std::nullopt;
      std::size_t at = 1;  // in piece, after "[" or ","
      for (simdjson::dom::element record : records) {
        std::string_view id;
        if (record["id"].get_string().get(id) != simdjson::SUCCESS) return std::nullopt;
        if (!anyRecord) {
          run.firstID.assign(id);
        } else if (!(run.lastID < id)) {
          return std::nullopt;
        }
        run.lastID.assign(id);
        anyRecord = true;
        std::size_t recordLength;
        Fate fate = Fate::kept;
        std::string_view replacement = replacements ? replacements->replacement(id) : std::string_view();
        if (!replacement.empty() && piece.compare(at, replacement.size(), replacement) == 0) {
          recordLength = replacement.size();
          fate = Fate::replacedByItsEqual;
        } else {
          UsageSample sample = JsonCodec<UsageSample>::decode(record);
          encoded.clear();
          writer.value(sample);
          if (piece.compare(at, encoded.size(), encoded) != 0) return std::nullopt;
          recordLength = encoded.size();
          if (replacements && replacements->replaces(sample)) {
            fate = Fate::replaced;
          } else {
            stored.samples.push_back(std::move(sample));
          }
        }
        at += recordLength;
        if (piece[at] != (at + 1 == length ? ']' : ',')) return std::nullopt;
        ++at;
        stored.recordLengths.push_back(static_cast<std::uint32_t>(recordLength));
        if (replacements) stored.fates.push_back(fate);
      }
      if (at != length) return std::nullopt;
      if (last) return run;
      pending.erase(0, cut + 1);  // the records and the "," after them
      want = batchBytes + 1;
    }
  } catch (const DecodeFailure&) {
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// Where to cut the file into `count` runs: the "," of a "},{" at or after each even share of the
// file, found in a window read there. A "},{" inside a string (or inside a nested value) makes a
// cut whose runs do not parse, so a wrong cut costs the fast reading, never its answer. Fewer cuts
// when the window holds none.
std::vector<std::uint64_t> runCuts(const ReadOnlyFile& reader, std::uint64_t size, std::size_t count) {
  constexpr std::size_t kWindow = 64 * 1024;
  std::vector<std::uint64_t> cuts;
  std::string window;
  for (std::size_t k = 1; k < count; ++k) {
    std::uint64_t from = size / count * k;
    if (!cuts.empty() && from <= cuts.back()) from = cuts.back() + 1;
    window.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kWindow, size - from)));
    std::size_t got = reader.readAt(from, window.data(), window.size());
    std::size_t found = std::string_view(window.data(), got).find("},{");
    if (found == std::string_view::npos || from + found + 2 >= size) continue;
    cuts.push_back(from + found + 1);
  }
  return cuts;
}

}  // namespace

// Read a piece at a time straight from the file: at no point are the file's bytes held whole next
// to the decoded list (the collector calls this when it starts, its busiest moment for memory).
// Each piece ends at a "}" followed by ",{" or by the final "]", is parsed as an array of its own
// and compared with the encoding of its records; any doubt (a cut inside a string, a record not
// encoded as `merge` encodes it) answers nothing, and the caller merges from the file instead.
//
// A record whose bytes equal the replacement's is exactly that encoding, which `merge` would read
// back without fault, so it needs neither decoding nor the check against its own encoding; and
// since the replacement is a sample of a batch session, so is the record.
std::optional<UsageHistory::Stored> UsageHistory::readExact(Replacements* replacements) const {
  Replacements* parts[] = {replacements};
  return readExact(parts);
}

std::optional<UsageHistory::Stored> UsageHistory::readExact(std::span<Replacements* const> parts) const {
  try {
    ReadOnlyFile reader(file_, ReadOnlyFile::Links::refuse);
    return readExact(reader, parts);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The runs are read side by side and joined in file order; ids must still rise across each join.
std::optional<UsageHistory::Stored> UsageHistory::readExact(const ReadOnlyFile& reader,
                                                            std::span<Replacements* const> parts) const {
  try {
    const std::uint64_t size = reader.size();
    // A run is worth a thread of its own from a few pieces on.
    std::size_t count = std::clamp<std::size_t>(static_cast<std::size_t>(size / (4 * parseBatchBytes_)), 1,
                                                std::max<std::size_t>(parts.size(), 1));
    std::vector<std::uint64_t> bounds{0};
    for (std::uint64_t cut : runCuts(reader, size, count)) bounds.push_back(cut);
    bounds.push_back(size);
    const std::size_t runs = bounds.size() - 1;
    // Run k holds the bytes after bounds[k]'s "," (the "[" for the first) up to bounds[k + 1].
    auto read = [&](std::size_t k) {
      return readRun(reader, k == 0 ? 0 : bounds[k] + 1, bounds[k + 1], k == 0, k + 1 == runs, parseBatchBytes_,
                     parts.empty() ? nullptr : parts[k]);
    };
    std::vector<std::future<std::optional<RunRead>>> others;
    for (std::size_t k = 1; k < runs; ++k) others.push_back(std::async(std::launch::async, read, k));
    std::optional<RunRead> whole = read(0);
    bool fine = whole.has_value();
    std::vector<RunRead> rest;
    for (auto& other : others) {
      std::optional<RunRead> run = other.get();  // every thread is waited for, whatever the answer
      if (!run) fine = false;
      if (fine) rest.push_back(std::move(*run));
    }
    if (!fine) return std::nullopt;
    Stored stored = std::move(whole->stored);
    std::string lastID = std::move(whole->lastID);
    stored.partStarts.assign(1, 0);
    for (RunRead& run : rest) {
      if (!(lastID < run.firstID)) return std::nullopt;
      stored.partStarts.push_back(stored.recordLengths.size());
      stored.samples.reserve(stored.samples.size() + run.stored.samples.size());
      std::move(run.stored.samples.begin(), run.stored.samples.end(), std::back_inserter(stored.samples));
      stored.recordLengths.insert(stored.recordLengths.end(), run.stored.recordLengths.begin(),
                                  run.stored.recordLengths.end());
      stored.fates.insert(stored.fates.end(), run.stored.fates.begin(), run.stored.fates.end());
      lastID = std::move(run.lastID);
    }
    stored.partStarts.resize(std::max<std::size_t>(parts.size(), 1), stored.recordLengths.size());
    return stored;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::filesystem::path UsageHistory::lockFile() const {
  std::filesystem::path lock = file_;
  lock += ".lock";
  return lock;
}

FileLock UsageHistory::lock() const {
  createDirectories(file_.parent_path());
  return FileLock(lockFile());
}

std::filesystem::path UsageHistory::saveDamaged(std::string_view bytes, Date now) const {
  std::string stamp = formatRecordDate(now);  // 2026-12-17T09:30:05Z -> 20261217T093005Z
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  std::filesystem::path base = file_;
  base += ".damaged-" + stamp;
  std::filesystem::path saved = base;
  // Under the history's lock nobody else makes these names, so looking first is enough.
  for (int suffix = 2; fileStamp(saved) || std::filesystem::is_symlink(saved); ++suffix) {
    saved = base;
    saved += "-" + std::to_string(suffix);
  }
  AtomicFile copy(saved);
  copy.write(bytes);
  copy.commit();
  return saved;
}

std::vector<UsageSample> UsageHistory::merge(std::vector<UsageSample> samples, Date now,
                                             std::optional<Recovery>* recovery) const {
  FileLock held = lock();
  return mergeWhileLocked(std::move(samples), now, recovery);
}

std::vector<UsageSample> UsageHistory::mergeWhileLocked(std::vector<UsageSample> samples, Date now,
                                                        std::optional<Recovery>* recovery) const {
  if (recovery) recovery->reset();
  AtomicFile::removeLeftovers(file_);  // no other writer runs while the lock is held
  std::optional<simdjson::padded_string> oldBytes = readWholeFile(file_);
  std::vector<UsageSample> stored;
  if (oldBytes) {
    if (std::optional<std::vector<UsageSample>> decoded = decodeStored(*oldBytes, parseBatchBytes_)) {
      stored = std::move(*decoded);
    } else {
      // Whatever of it cannot be kept is saved beside it before anything replaces it.
      Recovered recovered = recoverRecords(std::string_view(oldBytes->data(), oldBytes->size()));
      if (recovered.damaged) {
        std::filesystem::path saved = saveDamaged(std::string_view(oldBytes->data(), oldBytes->size()), now);
        if (recovery) *recovery = Recovery{std::move(saved), recovered.lost, recovered.samples.size()};
      }
      stored = std::move(recovered.samples);
    }
  }

  // A session present in the batch is replaced as a whole, even by fewer samples.
  {
    std::unordered_set<std::string_view> batchSessions;
    batchSessions.reserve(samples.size());
    for (const UsageSample& sample : samples) batchSessions.insert(sample.sessionID);
    std::erase_if(stored, [&](const UsageSample& sample) { return batchSessions.contains(sample.sessionID); });
  }
  // Our own file is already sorted with one sample per id; anything else is brought into that form
  // first, which de-duplicates the stored part just as the whole list would be.
  if (!sortedWithUniqueIds(stored)) {
    stored = dedupeUsageSamples(std::move(stored));
    std::sort(stored.begin(), stored.end(), idLess);
  }
  std::vector<UsageSample> merged = combine(std::move(stored), std::move(samples));

  const Date oldest = now - kRetention;
  std::erase_if(merged, [&](const UsageSample& sample) { return sample.timestamp < oldest || sample.timestamp > now; });

  // Encoded one record at a time straight into the comparison (and, once it differs, the file).
  // A record that cannot be encoded throws before anything is committed.
  std::optional<std::string_view> old;
  if (oldBytes) old = std::string_view(oldBytes->data(), oldBytes->size());
  ChangedFileWriter output(file_, old);  // the folder exists: the lock is in it
  std::string piece;
  JsonWriter writer(piece);
  writer.beginArray();
  for (const UsageSample& sample : merged) {
    writer.value(sample);
    output.add(piece);
    piece.clear();
  }
  writer.endArray();
  output.add(piece);
  output.finish();
  return merged;
}

}  // namespace ravelind
