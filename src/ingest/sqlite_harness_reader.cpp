#include "ingest/sqlite_harness_reader.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <unordered_map>

#include <simdjson.h>

#include "ingest/deepseek_session_rules.h"
#include "ingest/line_fields.h"
#include "ingest/log_parser.h"
#include "ingest/read_only_session_database.h"
#include "ingest/sqlite_session_queries.h"
#include "ingest/sqlite_stored_values.h"
#include "ingest/text_rules.h"
#include "json/utf8_text.h"
#include "platform/error.h"

namespace ravelind {
namespace {

using Object = simdjson::dom::object;
using RowView = ReadOnlySessionDatabase::RowView;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

struct SessionEntry {
  ParsedHarnessSession parsed;
  std::deque<TimelineEvent> timeline;  // capped while it is filled: only the newest entries stay
  std::vector<UsageSample> requestUsage;
  // Failed requests of OpenCode messages, oldest first; merged into the timeline at the end.
  std::vector<TimelineEvent> errors;
};

bool startsJsonObject(std::string_view text) {
  std::size_t at = text.find_first_not_of(" \t\r\n");
  return at != std::string_view::npos && text[at] == '{';
}

// One read: the open database in its snapshot and the sessions gathered so far.
//
// A text column may hold any bytes. The ids built from them, and the sample fields the usage
// history keeps, are repaired to UTF-8 as they are built: the history stores them as written
// (repaired), and a sample must carry the same id in memory as in the file to be counted once.
// Rows still match each other by their raw ids.
class Reading {
 public:
  Reading(ReadOnlySessionDatabase& database, HarnessKind kind, std::string_view deviceID, Date cutoff)
      : database_(database),
        kind_(kind),
        prefix_(std::string(deviceID) + ":" + std::string(rawValue(kind)) + ":"),
        deviceID_(deviceID),
        cutoffMs_(cutoff.time_since_epoch().count() / 1000) {}

  std::vector<ParsedHarnessSession> run() {
    database_.forEachRow(kSnapshotQuery, std::nullopt, [](const RowView&) {});
    readSessions();
    if (kind_ == HarnessKind::openCode) {
      readMessageUsage();
    } else {
      readModelUsage();
    }
    readTextParts();

    std::vector<ParsedHarnessSession> result;
    result.reserve(sessions_.size());
    for (SessionEntry& entry : sessions_) {
      ParsedHarnessSession& parsed = entry.parsed;
      if (!entry.requestUsage.empty()) parsed.usage = std::move(entry.requestUsage);
      if (entry.errors.empty()) {
        parsed.timeline.assign(std::make_move_iterator(entry.timeline.begin()),
                               std::make_move_iterator(entry.timeline.end()));
      } else {
        mergeErrors(entry, parsed);
      }
      result.push_back(completeSessionTotals(std::move(parsed)));
    }
    return result;
  }

 private:
  // Parts and errors each come oldest first; on equal times the part goes first. Only the newest
  // entries stay, as with parts alone.
  static void mergeErrors(SessionEntry& entry, ParsedHarnessSession& parsed) {
    auto byTime = [](const TimelineEvent& a, const TimelineEvent& b) { return a.timestamp < b.timestamp; };
    // Rows come in order of their stored time, which a message's own creation time may contradict.
    std::stable_sort(entry.errors.begin(), entry.errors.end(), byTime);
    parsed.timeline.clear();
    parsed.timeline.reserve(entry.timeline.size() + entry.errors.size());
    std::merge(std::make_move_iterator(entry.timeline.begin()), std::make_move_iterator(entry.timeline.end()),
               std::make_move_iterator(entry.errors.begin()), std::make_move_iterator(entry.errors.end()),
               std::back_inserter(parsed.timeline), byTime);
    if (parsed.timeline.size() > kMaxTimelineEntries) {
      parsed.timeline.erase(parsed.timeline.begin(),
                            parsed.timeline.end() - static_cast<std::ptrdiff_t>(kMaxTimelineEntries));
    }
  }

  TableColumns columns(std::string_view pragma) {
    std::vector<std::string> names;
    database_.forEachRow(pragma, std::nullopt, [&](const RowView& row) {
      if (auto name = row[1]) names.emplace_back(*name);
    });
    return TableColumns(std::move(names));
  }

  SessionEntry* session(std::optional<std::string_view> rowID) {
    if (!rowID) return nullptr;
    auto found = byRowID_.find(*rowID);
    return found == byRowID_.end() ? nullptr : &sessions_[found->second];
  }

  // The text as a JSON object; valid until the next call.
  std::optional<Object> jsonObject(std::string_view text) {
    if (!startsJsonObject(text)) return std::nullopt;
    padded_.assign(text);
    padded_.append(kLinePadding, '\0');
    simdjson::dom::element root;
    if (json_.parse(padded_.data(), text.size(), false).get(root) != simdjson::SUCCESS) return std::nullopt;
    Object object;
    if (root.get(object) != simdjson::SUCCESS) return std::nullopt;
    return object;
  }

  // A JSON object with a string "modelID" names that model; other JSON-looking text names none.
  std::string modelName(std::optional<std::string_view> text) {
    if (!text) return "unknown";
    if (auto object = jsonObject(*text)) {
      if (auto id = line::string(*object, "modelID")) return std::string(*id);
    }
    if (text->starts_with('{')) return "unknown";
    return std::string(*text);
  }

  // OpenCode's newer model column: {"id": …, "providerID": …, "variant": …}, without "modelID".
  std::optional<std::string> sessionModelID(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    auto object = jsonObject(*text);
    if (!object || line::has(*object, "modelID")) return std::nullopt;
    auto id = line::string(*object, "id");
    if (!id || id->empty()) return std::nullopt;
    return repairedUtf8(*id);
  }

  // A message whose request failed holds an "error" object: {"name": …, "data": {"message": …}}.
  static std::optional<std::string> errorText(Object error) {
    Object data = line::objectOrEmpty(error, "data");
    for (auto text : {line::string(data, "message"), line::string(error, "message"), line::string(error, "name")}) {
      if (!text) continue;
      std::string_view trimmed = trimWhitespace(*text);
      if (!trimmed.empty()) return std::string(prefixCharacters(trimmed, kMaxTextCharacters));
    }
    return std::nullopt;
  }

  void noteMessageError(SessionEntry& entry, Object error, std::string_view messageID, Date time) {
    entry.parsed.session.errorCount += 1;
    TimelineEvent event;
    event.id = entry.parsed.session.id + ":error:" + repairedUtf8(messageID);
    event.kind = TimelineEventKind::error;
    event.statusTone = StatusTone::critical;
    event.timestamp = time;
    event.body = errorText(error);
    event.caption = "error";
    event.tokenFlow = TokenFlow::hold;
    entry.errors.push_back(std::move(event));
  }

  void readSessions() {
    std::string sql = sessionsQuery(columns(kSessionColumnsQuery));
    database_.forEachRow(sql, cutoffMs_, [&](const RowView& row) {
      auto rowID = row[0];
      if (!rowID) return;
      auto updated = epochTime(row[5]);
      if (!updated) return;

      SessionEntry entry;
      AgentSession& session = entry.parsed.session;
      session.id = prefix_ + repairedUtf8(*rowID);
      auto title = row[2];
      session.title = title ? std::string(*title) : std::string(displayName(kind_)) + " session";
      session.summary = "";
      session.harness = kind_;
      auto version = row[3];
      session.harnessVersion = version ? std::string(*version) : "unknown";
      session.deviceID = deviceID_;
      session.model = modelName(row[6]);
      // A message that names its model still wins when the totals are completed.
      if (kind_ == HarnessKind::openCode && session.model == "unknown") {
        if (auto id = sessionModelID(row[6])) session.model = std::move(*id);
      }
      session.status = SessionStatus::idle;
      session.startedAt = epochTime(row[4]).value_or(*updated);
      session.lastActivityAt = *updated;
      auto project = row[1];
      session.project = project ? std::string(*project) : "Private project";

      if (kind_ == HarnessKind::openCode) {
        std::int64_t in = storedCount(row[11]) + storedCount(row[8]) + storedCount(row[12]);
        std::int64_t out = storedCount(row[9]) + storedCount(row[10]);
        std::optional<double> cost = storedCost(row[7]);
        if (cost || in + out >= 1) {
          UsageSample sample;
          sample.id = session.id + ":summary";
          sample.sessionID = session.id;
          sample.timestamp = *updated;
          sample.tokensIn = in;
          sample.tokensOut = out;
          sample.reportedUSD = cost;
          entry.parsed.usage.push_back(std::move(sample));
        }
      }

      auto [it, inserted] = byRowID_.try_emplace(std::string(*rowID), sessions_.size());
      if (inserted) {
        sessions_.push_back(std::move(entry));
      } else {
        sessions_[it->second] = std::move(entry);  // the later row with this id wins
      }
    });
  }

  void readMessageUsage() {
    database_.forEachRow(kOpenCodeMessagesQuery, cutoffMs_, [&](const RowView& row) {
      auto messageID = row[1];
      SessionEntry* entry = session(row[0]);
      if (entry == nullptr || !messageID) return;
      auto text = row[3];
      auto data = text ? jsonObject(*text) : std::nullopt;
      if (!data) return;
      auto time = epochTime(line::field(line::objectOrEmpty(*data, "time"), "created"));
      if (!time) time = epochTime(row[2]);
      if (!time) return;
      if (auto error = line::object(*data, "error")) noteMessageError(*entry, *error, *messageID, *time);
      auto tokens = line::object(*data, "tokens");
      if (!tokens) return;
      Object cache = line::objectOrEmpty(*tokens, "cache");
      std::int64_t read = storedCount(line::field(cache, "read"));
      std::int64_t write = storedCount(line::field(cache, "write"));
      std::int64_t input = storedCount(line::field(*tokens, "input"));
      std::int64_t output = storedCount(line::field(*tokens, "output"));
      std::int64_t reasoning = storedCount(line::field(*tokens, "reasoning"));

      UsageSample sample;
      sample.tokensIn = input + read + write;
      sample.tokensOut = output + reasoning;
      if (auto cost = line::number(*data, "cost"); cost && *cost > 0 && std::isfinite(*cost)) sample.reportedUSD = cost;
      if (sample.tokensIn + sample.tokensOut <= 0 && !sample.reportedUSD) return;
      const std::string& sessionID = entry->parsed.session.id;
      sample.id = sessionID + ":message:" + repairedUtf8(*messageID);
      sample.sessionID = sessionID;
      sample.timestamp = *time;
      if (auto model = line::string(*data, "modelID")) sample.model = std::string(*model);
      sample.cacheRead = read;
      sample.cacheWrite = write;
      entry->requestUsage.push_back(std::move(sample));
    });
  }

  void readModelUsage() {
    ModelUsageQuery query = modelUsageQuery(columns(kModelUsageColumnsQuery));
    std::optional<std::int64_t> parameter = query.bindsCutoff ? std::optional(cutoffMs_) : std::nullopt;
    database_.forEachRow(query.sql, parameter, [&](const RowView& row) {
      auto usageID = row[1];
      SessionEntry* entry = session(row[0]);
      if (entry == nullptr || !usageID) return;
      std::int64_t input = storedCount(row[4]);
      std::int64_t output = storedCount(row[5]);
      std::int64_t reasoning = storedCount(row[6]);
      std::int64_t creation = storedCount(row[7]);
      std::int64_t read = storedCount(row[8]);
      std::int64_t computed = storedCount(row[9]);

      const AgentSession& session = entry->parsed.session;
      UsageSample sample;
      sample.id = session.id + ":request:" + repairedUtf8(*usageID);
      sample.sessionID = session.id;
      sample.timestamp = epochTime(row[3]).value_or(session.lastActivityAt);
      // The input figure already holds the cache figures unless it is smaller than them.
      sample.tokensIn = std::max(input, read + creation);
      // A computed total that covers reasoning says reasoning is separate from output.
      sample.tokensOut = computed >= input + output + reasoning ? output + reasoning : output;
      if (auto model = row[2]) sample.model = repairedUtf8(*model);
      sample.cacheRead = read;
      sample.cacheWrite = creation;
      entry->requestUsage.push_back(std::move(sample));
    });
  }

  void readTextParts() {
    database_.forEachRow(textPartsQuery(kind_), cutoffMs_, [&](const RowView& row) {
      auto partID = row[1];
      auto text = row[4];
      SessionEntry* entry = session(row[0]);
      if (entry == nullptr || !partID || !text) return;
      auto time = epochTime(row[2]);
      if (!time) return;
      std::string_view trimmed = trimWhitespace(*text);
      if (trimmed.empty()) return;
      bool prompt = row[3] == "user";
      TimelineEvent event;
      event.id = entry->parsed.session.id + ":part:" + repairedUtf8(*partID);
      event.kind = prompt ? TimelineEventKind::userPrompt : TimelineEventKind::modelResponse;
      event.statusTone = StatusTone::info;
      event.timestamp = *time;
      event.body = std::string(prefixCharacters(trimmed, kMaxTextCharacters));
      event.caption = prompt ? "userPrompt" : "modelResponse";
      event.tokenFlow = TokenFlow::hold;
      entry->timeline.push_back(std::move(event));
      if (entry->timeline.size() > kMaxTimelineEntries) entry->timeline.pop_front();
    });
  }

  ReadOnlySessionDatabase& database_;
  HarnessKind kind_;
  std::string prefix_;  // deviceID + ":" + kind + ":"
  std::string deviceID_;
  std::int64_t cutoffMs_;
  std::vector<SessionEntry> sessions_;
  std::unordered_map<std::string, std::size_t, StringHash, std::equal_to<>> byRowID_;
  simdjson::dom::parser json_;
  std::string padded_;
};

}  // namespace

std::vector<ParsedHarnessSession> SQLiteHarnessReader::read(std::string_view deviceID, Date cutoff) const {
  {
    ReadOnlySessionDatabase database(file);
    if (!database.readsWithoutLocks()) return Reading(database, kind, deviceID, cutoff).run();
    try {
      std::vector<ParsedHarnessSession> sessions = Reading(database, kind, deviceID, cutoff).run();
      if (database.unchangedSinceOpen()) return sessions;
    } catch (const Error&) {
      if (database.unchangedSinceOpen()) throw;
    }
  }
  // A writer checkpointed into the file while it was read without locks, so the rows may mix two
  // states (or the read failed on a page caught half-written). The harness runs and has made its
  // side files by now: read again with the locks that keep such a change out.
  ReadOnlySessionDatabase database(file, ReadOnlySessionDatabase::SideFiles::allow);
  return Reading(database, kind, deviceID, cutoff).run();
}

}  // namespace ravelind
