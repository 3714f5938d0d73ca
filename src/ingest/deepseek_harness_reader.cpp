#include "ingest/deepseek_harness_reader.h"

#include <optional>
#include <system_error>
#include <unordered_set>

#include <simdjson.h>

#include "ingest/deepseek_log_decoder.h"
#include "ingest/deepseek_session_rules.h"
#include "ingest/line_fields.h"
#include "ingest/log_parser.h"
#include "json/json_reader.h"
#include "model/fleet_error.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

namespace fs = std::filesystem;
using Object = simdjson::dom::object;

constexpr std::string_view kIndexShapeMessage = "Could not read the DeepSeek Harness session index.";
constexpr std::string_view kLogFileName = "session.jsonl.zstd";
constexpr std::string_view kSessionPrefix = "session-";
constexpr std::size_t kIndexReadBytes = 262'144;

// The whole index file, followed by the JSON parser's padding; `length` is the file's part.
struct IndexBytes {
  std::string buffer;
  std::size_t length = 0;
};

IndexBytes readIndexFile(const fs::path& path) {
  ReadOnlyFile file(path);
  IndexBytes bytes;
  bytes.buffer.resize(static_cast<std::size_t>(file.size()) + kLinePadding);
  for (;;) {
    std::size_t room = bytes.buffer.size() - kLinePadding - bytes.length;
    if (room == 0) {
      // Full as measured; grow only if the file grew since.
      char probe;
      if (file.readAt(bytes.length, &probe, 1) == 0) break;
      bytes.buffer.resize(bytes.buffer.size() + kIndexReadBytes);
      continue;
    }
    std::size_t got = file.readAt(bytes.length, bytes.buffer.data() + bytes.length, room);
    if (got == 0) break;
    bytes.length += got;
  }
  return bytes;
}

// Visible subdirectories of folder (hidden entries and symbolic links left out). A listing that
// fails counts as empty.
std::vector<fs::path> visibleDirectories(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) return {};
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) return {};
    const fs::directory_entry& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.empty() || name.front() == '.') continue;
    std::error_code ignored;
    if (entry.is_symlink(ignored) || !entry.is_directory(ignored)) continue;
    found.push_back(entry.path());
  }
  if (error) return {};
  return found;
}

// Session folders two levels below root, by name; a name found under two parents is left out,
// since it cannot tell which session it belongs to.
std::unordered_map<std::string, fs::path> sessionFolders(const fs::path& root) {
  std::unordered_map<std::string, std::optional<fs::path>> byName;
  for (const fs::path& group : visibleDirectories(root)) {
    for (fs::path& folder : visibleDirectories(group)) {
      auto [it, inserted] = byName.try_emplace(folder.filename().string(), folder);
      if (!inserted) it->second.reset();
    }
  }
  std::unordered_map<std::string, fs::path> unique;
  for (auto& [name, folder] : byName) {
    if (folder) unique.emplace(name, std::move(*folder));
  }
  return unique;
}

Object emptyObject() {
  static const simdjson::padded_string kEmpty("{}", 2);
  thread_local simdjson::dom::parser parser;
  thread_local Object empty = parser.parse(kEmpty).get_object().value_unsafe();
  return empty;
}

bool allValuesAreObjects(Object object) {
  for (auto field : object) {
    if (!field.value.is_object()) return false;
  }
  return true;
}

// row."rows" when it is an object whose values are all objects; otherwise an empty object.
Object sessionTables(Object row) {
  auto tables = line::object(row, "rows");
  return tables && allValuesAreObjects(*tables) ? *tables : emptyObject();
}

// The "val" object of the named per-session table, or an empty object.
Object tableValue(Object tables, std::string_view name) {
  return line::objectOrEmpty(line::objectOrEmpty(tables, name), "val");
}

std::optional<UsageSample> summarySample(Object tables, const std::string& sid, Date last) {
  auto totals = line::object(tableValue(tables, "tokenUsage"), "totals");
  if (!totals) return std::nullopt;
  std::int64_t read = line::tokenCount(*totals, "cacheReadTokens");
  std::int64_t write = line::tokenCount(*totals, "cacheWriteTokens");
  std::int64_t in = line::tokenCount(*totals, "uncachedInputTokens") + read + write;
  std::int64_t out = line::tokenCount(*totals, "outputTokens");
  if (in + out < 1) return std::nullopt;
  UsageSample sample;
  sample.id = sid + ":summary";
  sample.sessionID = sid;
  sample.timestamp = last;
  sample.tokensIn = in;
  sample.tokensOut = out;
  sample.cacheRead = read;
  sample.cacheWrite = write;
  return sample;
}

}  // namespace

DeepSeekHarnessReader::DeepSeekHarnessReader(const fs::path& home)
    : index_(home / ".dsh" / "storages" / "session_projcache.json"), root_(home / ".dsh" / "sessions") {}

std::vector<ParsedHarnessSession> DeepSeekHarnessReader::read(std::string_view deviceID, Date cutoff) {
  lastDecodeAttempts_ = 0;
  IndexBytes bytes = readIndexFile(index_);
  simdjson::dom::parser parser;
  simdjson::dom::element document;
  if (auto error = parser.parse(bytes.buffer.data(), bytes.length, false).get(document); error != simdjson::SUCCESS) {
    throwDecodingError(
        DecodeFailure{DecodingErrorKind::dataCorrupted,
                      std::string("The given data was not valid JSON: ") + simdjson::error_message(error),
                      {}});
  }
  std::optional<Object> sessions;
  if (Object root; document.get(root) == simdjson::SUCCESS) {
    if (auto tables = line::object(root, "tables")) sessions = line::object(*tables, "sessions");
  }
  if (!sessions || !allValuesAreObjects(*sessions)) throw FleetError::invalidData(std::string(kIndexShapeMessage));

  ReadState state{deviceID, cutoff, sessionFolders(root_), {}, {}};
  std::vector<ParsedHarnessSession> result;
  for (auto [indexID, row] : *sessions) {
    if (auto parsed = readSession(state, indexID, row.get_object().value_unsafe()))
      result.push_back(std::move(*parsed));
  }
  std::erase_if(files_, [&](const auto& entry) { return !state.seen.contains(entry.first); });
  return result;
}

std::optional<ParsedHarnessSession> DeepSeekHarnessReader::readSession(ReadState& state, std::string_view indexID,
                                                                       simdjson::dom::object row) {
  auto identity = line::object(row, "identity");
  Object tables = sessionTables(row);
  std::optional<Date> createdAt = identity ? epochTime(line::field(*identity, "createdAt")) : std::nullopt;
  std::optional<Date> lastPromptAt = epochTime(line::field(tableValue(tables, "sessionListMetadata"), "lastPromptAt"));
  std::optional<Date> last = lastPromptAt ? lastPromptAt : createdAt;
  if (!last || *last < state.cutoff) return std::nullopt;

  std::string sid = std::string(state.deviceID) + ":deepseekHarness:" + std::string(indexID);
  const Parsed* decoded = nullptr;
  std::string shortID(indexID.starts_with(kSessionPrefix) ? indexID.substr(kSessionPrefix.size()) : indexID);
  for (const std::string& name : {std::string(indexID), shortID, std::string(kSessionPrefix) + shortID}) {
    if (auto folder = state.folders.find(name); folder != state.folders.end()) {
      decoded = decodedLog(state, folder->second / kLogFileName, sid);
      break;
    }
  }

  ParsedHarnessSession parsed;
  if (decoded != nullptr && !decoded->usage.empty()) {
    parsed.usage = decoded->usage;
  } else if (auto summary = summarySample(tables, sid, *last)) {
    parsed.usage.push_back(std::move(*summary));
  }
  if (decoded != nullptr) parsed.timeline = decoded->timeline;

  AgentSession& session = parsed.session;
  session.id = std::move(sid);
  auto title = line::string(line::objectOrEmpty(tables, "title"), "val");
  session.title = title ? std::string(*title) : "DeepSeek Harness session";
  session.summary = "";
  session.harness = HarnessKind::deepseekHarness;
  session.harnessVersion = "unknown";
  session.deviceID = std::string(state.deviceID);
  session.model = "unknown";
  session.status = SessionStatus::idle;
  session.startedAt = createdAt ? *createdAt : *last;
  session.lastActivityAt = *last;
  auto cwd = identity ? line::string(*identity, "cwd") : std::nullopt;
  session.project = cwd ? std::string(*cwd) : "Private project";
  return completeSessionTotals(std::move(parsed));
}

const DeepSeekHarnessReader::Parsed* DeepSeekHarnessReader::decodedLog(ReadState& state, const fs::path& log,
                                                                       const std::string& sid) {
  std::optional<SessionFileStamp> stamp = fileStamp(log);
  if (!stamp) return nullptr;
  state.seen.insert(log.native());
  auto cached = files_.find(log.native());
  // An entry made for another session id (two index rows naming one folder) holds that session's
  // ids and does not serve this one.
  if (cached != files_.end() && cached->second.sessionID != sid) cached = files_.end();
  if (cached != files_.end() && cached->second.stamp == *stamp) return &cached->second;

  ++lastDecodeAttempts_;
  try {
    if (!state.decoder) state.decoder.emplace();
    DeepSeekDecodedLog fresh = state.decoder->decode(log, sid);
    Parsed& entry = files_[log.native()];
    entry = Parsed{*stamp, sid, std::move(fresh.timeline), std::move(fresh.usage)};
    return &entry;
  } catch (const Error&) {
    // Being rewritten or damaged: the last good decoding keeps serving.
    return cached != files_.end() ? &cached->second : nullptr;
  }
}

}  // namespace ravelind
