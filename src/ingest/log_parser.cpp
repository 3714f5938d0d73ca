#include "ingest/log_parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "ingest/line_fields.h"
#include "ingest/text_rules.h"
#include "ingest/tool_result_line.h"
#include "ingest/type_key_search.h"
#include "json/utf8_text.h"

namespace ravelind {
namespace {

// One DOM parser per thread, reused for every line: its buffers grow to the longest line once.
simdjson::dom::parser& lineParser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

// The first of the words that `haystack` holds as "type":"<word>" or "type": "<word>".
template <std::size_t N>
std::optional<std::string_view> firstTypeMarker(std::string_view haystack,
                                                const std::array<std::string_view, N>& words) {
  std::size_t from = 0;
  for (;;) {
    std::size_t hit = findTypeKey(haystack, from);
    if (hit == std::string_view::npos) return std::nullopt;
    std::size_t at = hit + kTypeKey.size();
    std::string_view rest = haystack.substr(at);
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      for (std::string_view word : words) {
        if (rest.size() > word.size() && rest.starts_with(word) && rest[word.size()] == '"') return word;
      }
    }
    from = at;
  }
}

constexpr std::array<std::string_view, 2> kClaudeLongLineTypes{"user", "assistant"};
// A long "system" line is read only when it reports a failed API request; the other system notes
// carry nothing the handler reads.
constexpr std::array<std::string_view, 3> kClaudeLongLineTypesWithSystem{"user", "assistant", "system"};
constexpr std::string_view kApiErrorSubtype = "\"api_error\"";
constexpr std::array<std::string_view, 15> kCodexLongLineTypes{
    "session_meta", "turn_context",  "token_usage_record", "token_count",   "task_started",
    "turn_started", "task_complete", "task_completed",     "turn_complete", "turn_completed",
    "turn_aborted", "error",         "user_message",       "agent_message", "message"};

// 0001-01-01T00:00:00Z, the account date when no quota was observed.
const Date kDistantPast = Date(std::chrono::sys_days(std::chrono::year(1) / 1 / 1));

}  // namespace

// The fallback id is a file name, whose bytes need not be UTF-8. It becomes part of the session and
// sample ids, which the usage history stores as written (repaired): repaired here, the id in
// memory is the stored one, and the session's samples are recognised when they come back.
LogParser::LogParser(std::string deviceID, Date now, HarnessKind harness, std::string fallbackID)
    : deviceID_(std::move(deviceID)),
      now_(now),
      harness_(harness),
      rawID_(repairedUtf8(fallbackID)),
      fallbackID_(rawID_) {}

std::string LogParser::sessionIdentifier() const {
  return deviceID_ + (harness_ == HarnessKind::claudeCode ? ":claude:" : ":codex:") + rawID_;
}

std::optional<std::string_view> LogParser::longLineMarker(std::string_view line) const {
  if (harness_ == HarnessKind::claudeCode) {
    // One pass finds the first of the three; only a line whose first marker is "system" and that
    // lacks the subtype is searched again, for a user or assistant marker after all.
    std::optional<std::string_view> marker = firstTypeMarker(line, kClaudeLongLineTypesWithSystem);
    if (marker != "system") return marker;
    if (line.find(kApiErrorSubtype) != std::string_view::npos) return marker;
    return firstTypeMarker(line, kClaudeLongLineTypes);
  }
  return firstTypeMarker(line.substr(0, kLongLineBytes), kCodexLongLineTypes);
}

void LogParser::handleLine(std::string_view line) {
  simdjson::padded_string padded(line);
  handlePaddedLine(std::string_view(padded.data(), line.size()));
}

void LogParser::handlePaddedLine(std::string_view line, std::uint64_t fileOffset) {
  ++lineNumber_;
  currentLine_ = LineSpan{fileOffset, static_cast<std::uint32_t>(line.size())};
  if (line.size() >= kLongLineBytes) {
    std::optional<std::string_view> marker = longLineMarker(line);
    if (!marker) return;
    // Tool results hold most of Claude Code's bytes and are read without decoding them where
    // possible. Their header keys come before the message, so the first marker is the line's.
    if (harness_ == HarnessKind::claudeCode && *marker == "user") {
      if (std::optional<ToolResultLine> fields = readToolResultLine(line)) {
        // All a user line of tool results does: it adds no prompt and leaves the status alone.
        noteTime(fields->timestamp);
        noteClaudeHeader(fields->sessionId, fields->version, fields->cwd, fields->gitBranch);
        return;
      }
    }
  }
  simdjson::dom::element root;
  if (lineParser().parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return;
  Object object;
  if (root.get(object) != simdjson::SUCCESS) return;
  handleParsed(object);
}

void LogParser::handleParsed(Object object) {
  auto type = line::string(object, "type");
  if (!type) return;
  std::optional<Date> date = noteTime(line::string(object, "timestamp"));
  if (harness_ == HarnessKind::claudeCode) {
    handleClaudeLine(object, *type, date);
  } else {
    handleCodexLine(object, *type, date);
  }
}

std::optional<Date> LogParser::noteTime(std::optional<std::string_view> timestamp) {
  std::optional<Date> date;
  if (timestamp) date = parseTimestamp(*timestamp);
  if (date) {
    if (!started_ || *date < *started_) started_ = date;
    if (!lastActivity_ || *date > *lastActivity_) lastActivity_ = date;
  }
  return date;
}

void LogParser::noteModel(std::optional<std::string_view> name) {
  if (!name || name->empty()) return;
  if (!firstModel_) firstModel_ = std::string(*name);
  model_.assign(*name);
}

// The body is taken over as it is when it is short enough; a longer one is cut to a copy of its own,
// which does not keep the long text's room.
void LogParser::addEvent(TimelineEventKind kind, std::optional<Date> date, std::optional<std::string> body) {
  if (!date) return;
  std::uint32_t prefix = currentPrefix();
  KeptEvent event;
  event.timestamp = *date;
  event.line = lineNumber_;
  event.before = static_cast<std::uint32_t>(timeline_.size());
  event.prefix = prefix;
  event.kind = kind;
  event.sourceOffset = currentLine_.offset;
  event.sourceLength = currentLine_.length;
  if (body) {
    std::string_view kept = prefixCharacters(*body, kMaxTextCharacters);
    event.body = kept.size() == body->size() ? std::make_shared<const std::string>(std::move(*body))
                                             : std::make_shared<const std::string>(kept);
    event.bodyBytes = static_cast<std::uint32_t>(event.body->size());
  }
  timeline_.push_back(std::move(event));
}

TimelineEvent LogParser::expand(const KeptEvent& kept) const {
  TimelineEvent event;
  event.id = idPrefixes_[kept.prefix] + ":event:" + std::to_string(kept.line) + ":" + std::to_string(kept.before);
  event.kind = kept.kind;
  event.statusTone = kept.kind == TimelineEventKind::error ? StatusTone::critical : StatusTone::info;
  event.timestamp = kept.timestamp;
  if (kept.body) event.body = *kept.body;
  event.caption = std::string(rawValue(kept.kind));
  event.tokenFlow = TokenFlow::hold;
  return event;
}

std::size_t LogParser::timelineBodyBytes(std::size_t index) const { return timeline_[index].bodyBytes; }

void LogParser::releaseBodies() {
  std::size_t keep = harness_ == HarnessKind::claudeCode ? 0 : 1;
  for (std::size_t i = 0; i + keep < timeline_.size(); ++i) {
    KeptEvent& event = timeline_[i];
    if (!event.body) continue;
    event.body.reset();
    event.released = true;
  }
}

void LogParser::shrinkToFit() {
  for (std::vector<KeptSample>* list : {&modern_, &legacy_, &lastOnly_}) {
    if (list->capacity() - list->size() > 16) list->shrink_to_fit();
  }
  if (suffixes_.capacity() - suffixes_.size() > 256) suffixes_.shrink_to_fit();
  timeline_.shrinkToFit();
}

std::optional<LogParser::LineSpan> LogParser::releasedBody(std::size_t index) const {
  const KeptEvent& event = timeline_[index];
  if (!event.released) return std::nullopt;
  return LineSpan{event.sourceOffset, event.sourceLength};
}

std::optional<std::string> LogParser::bodyOfLine(std::string_view paddedLine, HarnessKind harness,
                                                 const std::string& fallbackID) {
  // The handlers compare a new reply only with the entry before it, which a fresh parser lacks, so
  // the line adds its entry here whenever it added one in the parser it came from.
  LogParser scratch("", Date{}, harness, fallbackID);
  scratch.handlePaddedLine(paddedLine);
  if (scratch.timeline_.empty()) return std::nullopt;
  const auto& body = scratch.timeline_.back().body;
  if (!body) return std::nullopt;
  return *body;
}

std::vector<TimelineEvent> LogParser::newestTimelineEvents(std::size_t count) const {
  count = std::min(count, timeline_.size());
  std::vector<TimelineEvent> events;
  events.reserve(count);
  for (std::size_t i = timeline_.size() - count; i < timeline_.size(); ++i) events.push_back(expand(timeline_[i]));
  return events;
}

std::optional<std::string> LogParser::modelForSample() const {
  if (model_ == "unknown") return std::nullopt;
  return model_;
}

namespace {

std::uint64_t sampleKeyHash(std::uint32_t prefix, std::string_view suffix) {
  return std::hash<std::string_view>{}(suffix) ^ (std::uint64_t{prefix} * 0x9E3779B97F4A7C15ull);
}

}  // namespace

std::uint32_t LogParser::currentPrefix() {
  // The identifier is deviceID + family + rawID; compared piece by piece, so no string is built
  // for the (usual) line whose session is the one before.
  std::string_view family = harness_ == HarnessKind::claudeCode ? ":claude:" : ":codex:";
  auto matches = [&](const std::string& prefix) {
    std::string_view p = prefix;
    return p.size() == deviceID_.size() + family.size() + rawID_.size() && p.starts_with(deviceID_) &&
           p.substr(deviceID_.size()).starts_with(family) && p.ends_with(rawID_);
  };
  if (!idPrefixes_.empty() && matches(idPrefixes_.back())) return static_cast<std::uint32_t>(idPrefixes_.size() - 1);
  for (std::size_t i = 0; i < idPrefixes_.size(); ++i) {
    if (matches(idPrefixes_[i])) return static_cast<std::uint32_t>(i);
  }
  idPrefixes_.push_back(sessionIdentifier());
  return static_cast<std::uint32_t>(idPrefixes_.size() - 1);
}

std::uint32_t LogParser::modelIndex(std::optional<std::string_view> name) {
  if (!name) return 0;
  for (std::size_t i = 0; i < models_.size(); ++i) {
    if (models_[i] == *name) return static_cast<std::uint32_t>(i + 1);
  }
  models_.emplace_back(*name);
  return static_cast<std::uint32_t>(models_.size());
}

std::optional<std::string> LogParser::modelName(std::uint32_t index) const {
  if (index == 0) return std::nullopt;
  return models_[index - 1];
}

std::size_t LogParser::modernSlot(std::uint32_t prefix, std::string_view suffix) const {
  std::size_t mask = modernSlots_.size() - 1;
  for (std::size_t i = sampleKeyHash(prefix, suffix) & mask;; i = (i + 1) & mask) {
    std::uint32_t slot = modernSlots_[i];
    if (slot == 0) return i;
    const KeptSample& kept = modern_[slot - 1];
    if (kept.prefix == prefix && suffixOf(kept) == suffix) return i;
  }
}

const LogParser::KeptSample* LogParser::findModern(std::uint32_t prefix, std::string_view suffix) const {
  if (modernSlots_.empty()) return nullptr;
  std::uint32_t slot = modernSlots_[modernSlot(prefix, suffix)];
  return slot == 0 ? nullptr : &modern_[slot - 1];
}

void LogParser::keepSuffix(KeptSample& sample, std::string_view suffix) {
  sample.suffixAt = static_cast<std::uint32_t>(suffixes_.size());
  sample.suffixSize = static_cast<std::uint32_t>(suffix.size());
  suffixes_ += suffix;
}

void LogParser::storeModern(KeptSample sample, std::string_view suffix) {
  if ((modern_.size() + 1) * 2 > modernSlots_.size()) {
    std::vector<std::uint32_t> slots(std::max<std::size_t>(16, modernSlots_.size() * 2), 0);
    modernSlots_.swap(slots);
    for (std::uint32_t k = 0; k < modern_.size(); ++k) {
      modernSlots_[modernSlot(modern_[k].prefix, suffixOf(modern_[k]))] = k + 1;
    }
  }
  std::size_t at = modernSlot(sample.prefix, suffix);
  if (std::uint32_t slot = modernSlots_[at]; slot != 0) {
    KeptSample& kept = modern_[slot - 1];
    sample.suffixAt = kept.suffixAt;
    sample.suffixSize = kept.suffixSize;
    kept = sample;
    return;
  }
  keepSuffix(sample, suffix);
  modern_.push_back(sample);
  modernSlots_[at] = static_cast<std::uint32_t>(modern_.size());
}

UsageSample LogParser::expand(const KeptSample& kept) const {
  UsageSample sample;
  const std::string& prefix = idPrefixes_[kept.prefix];
  std::string_view suffix = suffixOf(kept);
  sample.id.reserve(prefix.size() + suffix.size());
  sample.id = prefix;
  sample.id += suffix;
  sample.sessionID = prefix;
  sample.timestamp = kept.timestamp;
  sample.tokensIn = kept.tokensIn;
  sample.tokensOut = kept.tokensOut;
  sample.model = modelName(kept.model);
  if (kept.present & KeptSample::kCacheRead) sample.cacheRead = kept.cacheRead;
  if (kept.present & KeptSample::kCacheWrite) sample.cacheWrite = kept.cacheWrite;
  if (kept.present & KeptSample::kCacheWriteHour) sample.cacheWriteHour = kept.cacheWriteHour;
  if (kept.present & KeptSample::kFast) sample.fast = (kept.present & KeptSample::kFastValue) != 0;
  return sample;
}

std::optional<std::string> contentText(std::optional<simdjson::dom::element> content, std::string_view blockType) {
  if (!content) return std::nullopt;
  // One matching block (the usual case) is viewed where it is; only several are joined into a copy.
  std::string joined;
  std::string_view text;
  if (content->get(text) == simdjson::SUCCESS) {
    // A plain string: used as it is.
  } else {
    simdjson::dom::array blocks;
    if (content->get(blocks) != simdjson::SUCCESS) return std::nullopt;
    for (simdjson::dom::element block : blocks) {
      if (!block.is_object()) return std::nullopt;  // only lists made entirely of objects count
    }
    std::size_t matched = 0;
    for (simdjson::dom::element block : blocks) {
      simdjson::dom::object object = block.get_object().value_unsafe();
      auto type = line::string(object, "type");
      auto blockText = line::string(object, "text");
      if (!type || *type != blockType || !blockText) continue;
      if (++matched == 1) {
        text = *blockText;
        continue;
      }
      if (matched == 2) joined.assign(text);
      joined += "\n\n";
      joined.append(*blockText);
    }
    if (matched > 1) text = joined;
  }
  std::string_view trimmed = trimWhitespace(text);
  if (trimmed.empty()) return std::nullopt;
  std::string_view kept = prefixCharacters(trimmed, kMaxTextCharacters);
  if (kept.data() == joined.data() && kept.size() == joined.size()) return joined;  // moved out
  return std::string(kept);
}

std::uint64_t LogParser::referenceKey(Date reference) const {
  std::uint64_t key = 0;
  if (status_ == SessionStatus::running && lastActivity_ && reference - *lastActivity_ > std::chrono::seconds(90))
    key |= 1;
  if (quota_) {
    // A reading holds the primary and the secondary window at most, so the bits never run out.
    for (std::size_t i = 0; i < quota_->periods.size() && i < 63; ++i) {
      if (quota_->periods[i].resetsAt > reference) key |= std::uint64_t{2} << i;
    }
  }
  return key;
}

std::optional<ParsedHarnessSession> LogParser::finalize(std::optional<Date> reference, std::optional<std::string> title,
                                                        WithTimeline withTimeline,
                                                        const std::optional<std::string>& loginAccount) const {
  if (!valid_ || !started_ || !lastActivity_) return std::nullopt;
  // Newer Codex session headers name no account: the login's stands in for OpenAI sessions.
  std::optional<std::string> accountID = accountID_;
  if (!accountID && openAIProvider_ && loginAccount && !loginAccount->empty()) accountID = loginAccount;
  Date at = reference.value_or(now_);

  std::optional<Date> earliestModern;
  for (const KeptSample& sample : modern_) {
    if (!earliestModern || sample.timestamp < *earliestModern) earliestModern = sample.timestamp;
  }
  const std::vector<KeptSample>& base = legacy_.empty() ? lastOnly_ : legacy_;
  std::vector<UsageSample> usage;
  usage.reserve(base.size() + modern_.size());
  for (const KeptSample& sample : base) {
    if (!earliestModern || sample.timestamp < *earliestModern) usage.push_back(expand(sample));
  }
  for (const KeptSample& sample : modern_) usage.push_back(expand(sample));
  for (UsageSample& sample : usage) {
    if (!sample.model || *sample.model == "unknown") sample.model = firstModel_;
  }
  std::stable_sort(usage.begin(), usage.end(),
                   [](const UsageSample& a, const UsageSample& b) { return a.timestamp < b.timestamp; });

  SessionStatus status = status_;
  if (status == SessionStatus::running && at - *lastActivity_ > std::chrono::seconds(90)) status = SessionStatus::idle;

  std::vector<QuotaPeriod> periods;
  if (quota_) {
    for (const QuotaPeriod& period : quota_->periods) {
      if (period.resetsAt > at) periods.push_back(period);
    }
  }

  ParsedHarnessSession parsed;
  AgentSession& s = parsed.session;
  s.id = sessionIdentifier();
  s.title = title ? *title : (firstPromptTitle_ ? *firstPromptTitle_ : "Agent session");
  s.summary = "Observed local harness activity";
  s.harness = harness_;
  s.harnessVersion = version_;
  s.deviceID = deviceID_;
  s.model = model_;
  s.accountID = accountID;
  s.status = status;
  s.startedAt = *started_;
  s.endedAt = ended_;
  s.lastActivityAt = *lastActivity_;
  for (const UsageSample& sample : usage) {
    s.tokensIn = addTokens(s.tokensIn, sample.tokensIn);
    s.tokensOut = addTokens(s.tokensOut, sample.tokensOut);
  }
  s.contextWindow = contextWindow_;
  s.contextTokens = context_;
  s.project = project_;
  s.branch = branch_;
  s.errorCount = errors_;

  if (accountID) {
    ProviderAccount account;
    account.id = *accountID;
    account.provider = Provider::openai;
    account.plan = quota_ ? quota_->plan : "OpenAI";
    account.shortPlan = account.plan;
    std::string_view id = *accountID;
    account.handle = "Account " + std::string(id.substr(id.size() > 8 ? id.size() - 8 : 0));
    if (!periods.empty()) {
      account.remaining = periods.front().remaining;
      account.resetsAt = periods.front().resetsAt;
    }
    account.window = QuotaWindow::rollingWindow;
    account.mappings = {HarnessMapping{harness_, deviceID_, false}};
    account.lastUpdatedAt = quota_ ? quota_->observed : kDistantPast;
    account.quotaPeriods = periods;
    parsed.account = std::move(account);
  }

  if (withTimeline == WithTimeline::yes) parsed.timeline = newestTimelineEvents(timeline_.size());
  parsed.usage = std::move(usage);
  parsed.parentID = parentID_;
  return parsed;
}

}  // namespace ravelind
