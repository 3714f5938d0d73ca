// The Claude Code line handler: identity, sub-agent links, prompts, responses, per-request usage,
// context size, turn status and the API failures the agent reports.
#include <algorithm>
#include <functional>
#include <utility>

#include "ingest/line_fields.h"
#include "ingest/log_parser.h"
#include "ingest/text_rules.h"

namespace ravelind {
namespace {

constexpr std::string_view kTaskNotification = "<task-notification>";
// The model Claude Code names in the replies it writes itself.
constexpr std::string_view kSyntheticModel = "<synthetic>";

}  // namespace

void LogParser::noteClaudeHeader(std::optional<std::string_view> sessionID, std::optional<std::string_view> version,
                                 std::optional<std::string_view> cwd, std::optional<std::string_view> branch) {
  if (sessionID) {
    // A sub-agent's log is named after its file ("agent-…"); its lines name the parent session.
    if (rawID_.starts_with("agent-")) {
      // Every line names it again: built only when it changes. It is only ever built here, so it
      // always starts with the same device and family; the session id is all that can differ.
      static constexpr std::string_view kFamily = ":claude:";
      bool same = parentID_ && parentID_->size() == deviceID_.size() + kFamily.size() + sessionID->size() &&
                  parentID_->ends_with(*sessionID);
      if (!same) parentID_ = deviceID_ + std::string(kFamily) + std::string(*sessionID);
    } else {
      rawID_.assign(*sessionID);
    }
    valid_ = true;
  }
  if (version) version_.assign(*version);
  if (cwd) project_.assign(*cwd);
  if (branch) branch_ = std::string(*branch);
}

void LogParser::handleClaudeLine(Object object, std::string_view type, std::optional<Date> date) {
  noteClaudeHeader(line::string(object, "sessionId"), line::string(object, "version"), line::string(object, "cwd"),
                   line::string(object, "gitBranch"));

  Object message = line::objectOrEmpty(object, "message");
  if (type == "user") {
    if (line::boolean(object, "isMeta") == true) return;
    auto text = contentText(line::field(message, "content"), "text");
    if (!text) return;  // tool results only
    // The agent telling itself that a background task finished: no one typed it.
    if (text->starts_with(kTaskNotification)) return;
    if (!firstPromptTitle_) firstPromptTitle_ = promptTitle(*text);
    status_ = SessionStatus::running;
    ended_.reset();
    addEvent(TimelineEventKind::userPrompt, date, std::move(text));
    return;
  }
  if (type == "system") {
    if (line::string(object, "subtype") == "api_error") handleClaudeApiError(object, date);
    return;
  }
  if (type != "assistant") return;

  // A reply the agent wrote itself for a request that failed: no model answered it, so it names
  // no model and carries no usage worth counting (its zero figures are not the context's size).
  bool apiError = line::boolean(object, "isApiErrorMessage") == true;
  auto model = line::string(message, "model");
  auto messageID = line::string(message, "id");
  if (!apiError && model != kSyntheticModel) noteModel(model);
  auto usage = line::object(message, "usage");
  if (!apiError && usage && messageID && date) {
    handleClaudeUsage(message, *usage, *messageID, line::string(object, "requestId"), *date);
  }

  if (apiError) {
    // The turn ended on the failure; a later prompt or reply sets the status again.
    status_ = SessionStatus::failed;
    ended_ = date;
  } else if (line::string(message, "stop_reason") == "end_turn") {
    status_ = SessionStatus::completed;
    ended_ = date;
  } else {
    status_ = SessionStatus::running;
    ended_.reset();
  }

  auto text = contentText(line::field(message, "content"), "text");
  if (!text) {
    if (apiError) ++errors_;
    return;
  }
  std::uint64_t idHash = messageID ? std::hash<std::string_view>{}(*messageID)
                                   : std::hash<std::string>{}("line:" + std::to_string(lineNumber_));
  if (!claudeMessageIDs_.insert(ResponseKey{idHash, std::hash<std::string_view>{}(*text)})) return;
  if (apiError) ++errors_;
  addEvent(apiError ? TimelineEventKind::error : TimelineEventKind::modelResponse, date, std::move(text));
}

void LogParser::handleClaudeApiError(Object object, std::optional<Date> date) {
  ++errors_;
  std::optional<std::string_view> text;
  if (auto error = line::object(object, "error")) text = line::string(*error, "message");
  if (!text) text = line::string(object, "content");
  std::optional<std::string> body;
  if (text) {
    std::string_view trimmed = trimWhitespace(*text);
    if (!trimmed.empty()) body = std::string(trimmed);
  }
  addEvent(TimelineEventKind::error, date, std::move(body));
}

void LogParser::handleClaudeUsage(Object message, Object usage, std::string_view messageID,
                                  std::optional<std::string_view> requestID, Date date) {
  std::int64_t cacheRead = line::tokenCount(usage, "cache_read_input_tokens");
  std::int64_t cacheCreation = line::tokenCount(usage, "cache_creation_input_tokens");
  std::int64_t hour = 0;
  if (auto creation = line::object(usage, "cache_creation"))
    hour = line::tokenCount(*creation, "ephemeral_1h_input_tokens");
  hour = std::min(hour, cacheCreation);
  std::int64_t input = line::tokenCount(usage, "input_tokens");
  std::int64_t output = line::tokenCount(usage, "output_tokens");
  std::int64_t totalIn = input + cacheRead + cacheCreation;

  if (totalIn + output >= 1) {
    // The id is the session identifier + ":message:" + message id [+ ":" + request id].
    KeptSample sample;
    sample.prefix = currentPrefix();
    // One buffer per thread: the suffix is only looked up and copied into the parser's own store.
    thread_local std::string suffix;
    suffix = ":message:";
    suffix += messageID;
    if (requestID) {
      suffix += ':';
      suffix += *requestID;
    }
    const KeptSample* previous = findModern(sample.prefix, suffix);
    sample.timestamp = previous ? std::min(date, previous->timestamp) : date;
    sample.tokensIn = previous ? std::max(totalIn, previous->tokensIn) : totalIn;
    sample.tokensOut = previous ? std::max(output, previous->tokensOut) : output;
    if (auto model = line::string(message, "model")) {
      sample.model = modelIndex(*model);
    } else if (previous) {
      sample.model = previous->model;
    }
    auto previousValue = [&](std::int64_t KeptSample::*field, std::uint8_t bit) -> std::int64_t {
      return previous && (previous->present & bit) ? previous->*field : 0;
    };
    sample.cacheRead = std::max(cacheRead, previousValue(&KeptSample::cacheRead, KeptSample::kCacheRead));
    sample.cacheWrite = std::max(cacheCreation, previousValue(&KeptSample::cacheWrite, KeptSample::kCacheWrite));
    sample.cacheWriteHour = std::max(hour, previousValue(&KeptSample::cacheWriteHour, KeptSample::kCacheWriteHour));
    bool fast = line::string(usage, "speed") == "fast" ||
                (previous && (previous->present & KeptSample::kFast) && (previous->present & KeptSample::kFastValue));
    sample.present = KeptSample::kCacheRead | KeptSample::kCacheWrite | KeptSample::kCacheWriteHour |
                     KeptSample::kFast | (fast ? KeptSample::kFastValue : 0);
    storeModern(sample, suffix);
  }
  context_ = totalIn;
}

}  // namespace ravelind
