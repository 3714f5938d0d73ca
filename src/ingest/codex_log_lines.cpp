// The Codex line handler: session identity and client kind, account, turn status, prompts and
// replies from both record families, token counters and rate-limit readings.
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "ingest/codex_index.h"
#include "ingest/codex_login.h"
#include "ingest/line_fields.h"
#include "ingest/log_parser.h"
#include "ingest/text_rules.h"
#include "json/codec.h"
#include "platform/error.h"

namespace ravelind {
namespace {

// Changes bytes one for one, so a position found in the result is valid in the original text;
// handleCodexSessionMeta relies on that. The cast to unsigned char is needed because std::tolower
// is undefined for negative values other than EOF.
std::string lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// First letter of each white-space separated word upper case, the rest lower case.
std::string capitalizeWords(std::string_view text) {
  std::string out(text);
  bool wordStart = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      wordStart = true;
      continue;
    }
    c = static_cast<char>(wordStart ? std::toupper(u) : std::tolower(u));
    wordStart = false;
  }
  return out;
}

// 4001-01-01T00:00:00Z: reset times at or beyond it are not believed.
const Date kDistantFuture = Date(std::chrono::sys_days(std::chrono::year(4001) / 1 / 1));

// Reads one rate-limit window, or nothing when its usage or reset time cannot be believed at
// `date`.
std::optional<QuotaPeriod> readWindow(simdjson::dom::object limits, std::string_view key, Date date) {
  auto window = line::object(limits, key);
  if (!window) return std::nullopt;
  QuotaPeriod period;
  std::int64_t minutes = line::tokenCount(*window, "window_minutes");
  // A length below 1 does not reject the window; `minutes` just keeps its default.
  if (minutes >= 1) period.minutes = minutes;
  auto used = line::number(*window, "used_percent");
  // Written as a negated range so that NaN, which fails both comparisons, is rejected as well.
  if (!used || !(*used >= 0 && *used <= 100)) return std::nullopt;
  auto resets = line::number(*window, "resets_at");
  if (!resets || !std::isfinite(*resets)) return std::nullopt;
  period.resetsAt = dateFromUnixSeconds(*resets);
  // A window that reset at or before the reading's own date says nothing about the current one.
  if (!(period.resetsAt > date && period.resetsAt < kDistantFuture)) return std::nullopt;
  // 25 percent used leaves 0.75.
  period.remaining = 1 - *used / 100;
  return period;
}

// One answered question from the tagged block that addCodexPrompt unpacks. Both fields are
// required, so a single incomplete entry makes the whole block fail to decode.
struct QuestionReply {
  std::string question;
  std::string answer;
};

}  // namespace

template <>
struct JsonCodec<QuestionReply> {
  static QuestionReply decode(JsonElement e) {
    ObjectReader r(e);
    return {r.required<std::string>("question"), r.required<std::string>("answer")};
  }
};

// Sends each record type to its handler and ignores the rest. A usage record without a date is
// dropped because its sample needs a timestamp, while the other handlers take the date as
// optional.
void LogParser::handleCodexLine(Object object, std::string_view type, std::optional<Date> date) {
  Object payload = line::objectOrEmpty(object, "payload");
  if (type == "session_meta") {
    handleCodexSessionMeta(payload);
  } else if (type == "turn_context") {
    noteModel(line::string(payload, "model"));
  } else if (type == "token_usage_record") {
    if (date) handleCodexUsageRecord(payload, *date);
  } else if (type == "event_msg") {
    handleCodexEvent(payload, date);
  } else if (type == "response_item") {
    handleCodexResponseItem(payload, date);
  }
}

void LogParser::handleCodexSessionMeta(Object payload) {
  auto id = line::string(payload, "id");
  if (!id) id = line::string(payload, "session_id");
  if (id) {
    // Forked sessions share the meta id; the file name keeps them apart ("…-<id>_2").
    std::string needle = lowercase(*id) + "_";
    // For the file "rollout-x-AB_2" and the id "ab", the needle "ab_" is found at 10 and the text
    // from 13 on is "2", so the session becomes "ab_2". Without a match the plain id is used.
    std::size_t at = fallbackID_.starts_with("rollout-") ? lowercase(fallbackID_).find(needle) : std::string::npos;
    if (at != std::string::npos) {
      rawID_ = std::string(*id) + "_" + fallbackID_.substr(at + needle.size());
    } else {
      rawID_.assign(*id);
    }
  }
  if (auto version = line::string(payload, "cli_version")) version_.assign(*version);
  if (auto cwd = line::string(payload, "cwd")) project_.assign(*cwd);
  // Cleared first, so a later meta line without a branch removes the old one. Version and project,
  // by contrast, keep their values when the field is missing.
  branch_.reset();
  if (auto git = line::object(payload, "git")) {
    if (auto branch = line::string(*git, "branch")) branch_ = std::string(*branch);
  }
  noteModel(line::string(payload, "model"));
  auto creator = line::string(payload, "creator_account_id");
  openAIProvider_ = line::string(payload, "model_provider") == "openai";
  // An account is taken only from the OpenAI provider; with another provider, or an empty id,
  // `accountID_` stays as it was.
  if (openAIProvider_ && creator && !creator->empty()) accountID_ = codexAccountID(*creator);
  // A sub-agent's rollout names the thread that spawned it; its session then folds into that one.
  // Any other source (a string such as "cli", or none) leaves the session on its own.
  if (auto source = line::object(payload, "source")) {
    auto subagent = line::object(*source, "subagent");
    auto spawn = subagent ? line::object(*subagent, "thread_spawn") : std::nullopt;
    auto parent = spawn ? line::string(*spawn, "parent_thread_id") : std::nullopt;
    if (parent && !parent->empty()) parentID_ = deviceID_ + ":codex:" + std::string(*parent);
  }
  auto originator = line::string(payload, "originator");
  // Either sign is enough. With neither, `harness_` is left alone, so a later meta line cannot
  // undo the desktop mark.
  if (line::string(payload, "source") == "desktop" ||
      (originator && lowercase(*originator).find("desktop") != std::string::npos)) {
    harness_ = HarnessKind::codexDesktop;
  }
  // Set even when the line had no id; `rawID_` then keeps the value it had.
  valid_ = true;
}

// Stores usage under its response id. A repeated id is merged with the stored sample instead of
// being added to it, so reading the same response twice does not double its tokens.
void LogParser::handleCodexUsageRecord(Object payload, Date date) {
  auto usage = line::object(payload, "usage");
  auto responseID = line::string(payload, "response_id");
  if (!usage || !responseID) return;
  KeptSample sample;
  sample.prefix = currentPrefix();
  std::string suffix = ":response:";
  suffix += *responseID;
  sample.timestamp = date;
  std::int64_t input = line::tokenCount(*usage, "input_tokens");
  sample.tokensIn = input;
  sample.tokensOut = line::tokenCount(*usage, "output_tokens");
  sample.model = modelIndex(modelForSample());
  sample.cacheRead = std::min(line::tokenCount(*usage, "cached_input_tokens"), input);
  // Cache reads and writes are parts of the input and may not exceed it together: input 100,
  // cached 80 and written 50 give 80 and 20.
  sample.cacheWrite = std::min(line::tokenCount(*usage, "cache_write_input_tokens"), input - sample.cacheRead);
  sample.present = KeptSample::kCacheRead | KeptSample::kCacheWrite;
  if (const KeptSample* stored = findModern(sample.prefix, suffix)) {
    sample.timestamp = std::min(sample.timestamp, stored->timestamp);
    // A stored model other than index 0 wins, so a record repeated after a model switch stays with
    // the model first noted for it.
    if (stored->model != 0) sample.model = stored->model;
    // The larger figure is kept, not the sum: 100 followed by 120 for one response is 120.
    sample.tokensIn = std::max(sample.tokensIn, stored->tokensIn);
    sample.tokensOut = std::max(sample.tokensOut, stored->tokensOut);
    // A record without a cache figure keeps the stored one (present or not).
    auto keep = [&](std::int64_t KeptSample::*field, std::uint8_t bit) {
      sample.*field = stored->*field;
      // Replaces only this field's bit with the stored one, so a figure the stored sample never
      // had stays absent instead of turning into a known zero.
      sample.present = static_cast<std::uint8_t>((sample.present & ~bit) | (stored->present & bit));
    };
    if (!line::has(*usage, "cached_input_tokens")) keep(&KeptSample::cacheRead, KeptSample::kCacheRead);
    if (!line::has(*usage, "cache_write_input_tokens")) keep(&KeptSample::cacheWrite, KeptSample::kCacheWrite);
  }
  // Tested after the merge, so a repeat with zero counts still passes when the stored sample had
  // tokens; a response with none at all is not stored.
  if (sample.tokensIn + sample.tokensOut >= 1) storeModern(sample, suffix);
}

// Moves the session's status along and passes on prompts, replies and counters. Starts and
// completions are accepted under both their "task" and their "turn" names; other event types
// change nothing.
void LogParser::handleCodexEvent(Object payload, std::optional<Date> date) {
  std::string_view event = line::string(payload, "type").value_or("");
  if (event == "task_started" || event == "turn_started") {
    status_ = SessionStatus::running;
    ended_.reset();
  } else if (event == "task_complete" || event == "task_completed" || event == "turn_complete" ||
             event == "turn_completed") {
    // A completion that carries an error object counts as a failed turn, not a completed one.
    if (auto error = line::object(payload, "error")) {
      handleCodexTurnFailure(*error, date);
    } else {
      status_ = SessionStatus::completed;
      ended_ = date;
    }
  } else if (event == "turn_aborted") {
    status_ = SessionStatus::cancelled;
    ended_ = date;
  } else if (event == "error") {
    status_ = SessionStatus::failed;
    ++errors_;
    ended_ = date;
    // The conversion to a string has to be spelled out because string_view does not convert
    // implicitly; without a message the event is added with no body.
    addEvent(TimelineEventKind::error, date, std::optional<std::string>(line::string(payload, "message")));
  } else if (event == "token_count") {
    handleCodexTokenCount(payload, date);
  } else if (event == "user_message") {
    // The last argument names the record family. The same prompt can also come as a response item
    // tagged "response", and the tag lets addCodexPrompt recognise the pair.
    if (auto text = contentText(line::field(payload, "message"), "text")) addCodexPrompt(date, *text, "event");
  } else if (event == "agent_message") {
    if (auto text = contentText(line::field(payload, "message"), "text")) addCodexResponse(date, *text, "event");
  }
}

void LogParser::handleCodexTurnFailure(Object error, std::optional<Date> date) {
  std::optional<std::string> message(line::string(error, "message"));
  // A failure already reported by an "error" event of the same turn is the same failure again.
  bool reported = false;
  // The status must still be failed: a start event in between sets it to running, so the same
  // message in a new turn is counted as a new failure.
  if (status_ == SessionStatus::failed && !timeline_.empty()) {
    const KeptEvent& previous = timeline_.back();
    // Only the latest event is compared, and the bodies must be equal or both missing. A released
    // event never matches.
    reported = previous.kind == TimelineEventKind::error && !previous.released &&
               (previous.body ? message && *previous.body == *message : !message);
  }
  status_ = SessionStatus::failed;
  ended_ = date;
  // The status and end time above are updated even for a repeat; only the error count and the
  // timeline entry are skipped.
  if (reported) return;
  ++errors_;
  addEvent(TimelineEventKind::error, date, std::move(message));
}

// Takes three separate things from one line: the rate-limit reading, the usage counters and the
// context figures. Each is used only when present, so a line with one of them leaves the others as
// they were.
void LogParser::handleCodexTokenCount(Object payload, std::optional<Date> date) {
  // An older reading never replaces a newer one; at equal dates the later line wins.
  if (date && (!quota_ || *date >= quota_->observed)) {
    auto limits = line::object(payload, "rate_limits");
    if (limits && line::string(*limits, "limit_id") == "codex") {
      std::vector<QuotaPeriod> periods;
      for (std::string_view key : {"primary", "secondary"}) {
        if (auto period = readWindow(*limits, key, *date)) periods.push_back(*period);
      }
      // A reading with no believable window leaves the previous quota standing.
      if (!periods.empty()) {
        auto plan = line::string(*limits, "plan_type");
        // A plan given as "pro" is shown as "Pro".
        quota_ = CodexQuota{std::move(periods), *date, plan ? capitalizeWords(*plan) : "OpenAI"};
      }
    }
  }
  Object info = line::objectOrEmpty(payload, "info");
  Object last = line::objectOrEmpty(info, "last_token_usage");
  CodexTokens lastTokens{line::tokenCount(last, "input_tokens"), line::tokenCount(last, "output_tokens"),
                         line::tokenCount(last, "cached_input_tokens"),
                         line::tokenCount(last, "cache_write_input_tokens")};
  if (date) handleCodexCounters(info, lastTokens, *date);
  // Presence is tested first so that a line without the field keeps the window size already known.
  if (line::has(info, "model_context_window")) contextWindow_ = line::tokenCount(info, "model_context_window");
  if (line::has(last, "total_tokens")) context_ = line::tokenCount(last, "total_tokens");
}

// Turns running totals into one sample per line. `highWater_` holds the largest totals seen since
// the counter last started, and each sample is the rise above it. Until totals appear, the
// per-request figures are collected in `lastOnly_` instead.
void LogParser::handleCodexCounters(Object info, const CodexTokens& last, Date date) {
  auto makeSample = [&](std::string_view kind, const CodexTokens& t) {
    KeptSample sample;
    sample.prefix = currentPrefix();
    // Counters carry no response id, so the line number tells samples apart, and the kind
    // separates the two that one line can produce.
    keepSuffix(sample, std::string(kind) + std::to_string(lineNumber_));
    sample.timestamp = date;
    sample.tokensIn = t.input;
    sample.tokensOut = t.output;
    sample.model = modelIndex(modelForSample());
    sample.cacheRead = std::min(t.read, t.input);
    sample.cacheWrite = std::min(t.write, t.input - sample.cacheRead);
    sample.present = KeptSample::kCacheRead | KeptSample::kCacheWrite;
    return sample;
  };
  // Comes before the totals are read, so the line that brings the first totals still adds its own
  // entry here; the clear below removes it again.
  if (last.input + last.output > 0 && !highWater_) lastOnly_.push_back(makeSample(":last:", last));

  auto total = line::object(info, "total_token_usage");
  if (!total) return;
  CodexTokens t{line::tokenCount(*total, "input_tokens"), line::tokenCount(*total, "output_tokens"),
                line::tokenCount(*total, "cached_input_tokens"), line::tokenCount(*total, "cache_write_input_tokens")};
  // Empty totals neither add a sample nor move the mark.
  if (t.input + t.output < 1) return;
  CodexTokens delta;
  // A total below half the mark is taken as a counter that started over; a smaller dip is not.
  // With a mark of 1000, a total of 600 keeps the mark and 400 starts a new one.
  if (highWater_ && t.input + t.output >= (highWater_->input + highWater_->output) / 2) {
    // Each field is bounded at 0 on its own, so a dip in one cannot produce negative usage or
    // cancel a rise in another.
    delta = {std::max<std::int64_t>(t.input - highWater_->input, 0),
             std::max<std::int64_t>(t.output - highWater_->output, 0),
             std::max<std::int64_t>(t.read - highWater_->read, 0),
             std::max<std::int64_t>(t.write - highWater_->write, 0)};
    // The mark only rises here, so a dip is not counted again on recovery: input of 1000, 900 and
    // 1050 adds 0 and then 50.
    highWater_ = CodexTokens{std::max(highWater_->input, t.input), std::max(highWater_->output, t.output),
                             std::max(highWater_->read, t.read), std::max(highWater_->write, t.write)};
  } else {
    // First totals, or totals that started over.
    delta = last.input + last.output >= 1 ? last : t;
    // Assigned, not raised: after a restart the next rise has to be measured from the new, lower
    // totals.
    highWater_ = t;
    // Otherwise this line's usage would stand both here and in the counter sample added below.
    lastOnly_.clear();
  }
  // Totals repeated unchanged give a zero rise and no sample.
  if (delta.input + delta.output >= 1) legacy_.push_back(makeSample(":counter:", delta));
}

void LogParser::handleCodexResponseItem(Object payload, std::optional<Date> date) {
  if (line::string(payload, "type") != "message") return;
  auto role = line::string(payload, "role");
  if (!role) return;
  if (*role == "assistant") {
    // Commentary is kept off the timeline; a message with no phase passes.
    if (line::string(payload, "phase") == "commentary") return;
    if (auto text = contentText(line::field(payload, "content"), "output_text"))
      addCodexResponse(date, *text, "response");
  } else if (*role == "user") {
    if (auto text = contentText(line::field(payload, "content"), "input_text")) addCodexPrompt(date, *text, "response");
  }
}

// Adds a reply unless it is the copy the other record family wrote of the one just added.
void LogParser::addCodexResponse(std::optional<Date> date, std::string_view text, std::string_view source) {
  if (!timeline_.empty()) {
    const KeptEvent& previous = timeline_.back();
    // Both the text and the differing source matter: the same words twice from one family are two
    // real replies. Only the latest event is compared, so any event in between makes the text
    // count as new.
    if (previous.kind == TimelineEventKind::modelResponse && previous.body && *previous.body == text &&
        (!lastCodexSource_ || *lastCodexSource_ != source)) {
      return;  // the same reply, already seen through the other record family
    }
  }
  addEvent(TimelineEventKind::modelResponse, date, std::string(text));
  // Set only when an entry is added, so it names the family of the last prompt or reply kept, not
  // of a skipped copy.
  lastCodexSource_ = std::string(source);
}

// Adds what the user typed. Harness context is dropped, and a tagged block of answers is rewritten
// as plain question and answer text before the check for copies.
void LogParser::addCodexPrompt(std::optional<Date> date, std::string_view text, std::string_view source) {
  if (isCodexContextText(text)) return;
  std::string prompt;
  static constexpr std::string_view kOpen = "<send_user_message_question_reply>";
  static constexpr std::string_view kClose = "</send_user_message_question_reply>";
  if (text.starts_with(kOpen)) {
    // A block without its closing tag is dropped whole. The size test ensures both tags fit, so
    // the unsigned subtraction below cannot wrap.
    if (!text.ends_with(kClose) || text.size() < kOpen.size() + kClose.size()) return;
    std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - kClose.size());
    std::vector<QuestionReply> replies;
    try {
      replies = decodeJson<std::vector<QuestionReply>>(inner);
    } catch (const Error&) {
      return;
    }
    for (const QuestionReply& reply : replies) {
      // Unanswered questions are left out; when no answer remains, there is no prompt at all.
      if (trimWhitespace(reply.answer).empty()) continue;
      if (!prompt.empty()) prompt += "\n\n";
      // The question "Which port?" answered with "8080" becomes two lines, and a blank line
      // separates it from the next pair.
      prompt += reply.question + "\n" + reply.answer;
    }
    if (prompt.empty()) return;
  } else {
    prompt.assign(text);
    // Only plain prompts can name the session; answers to the agent's questions never do.
    if (!firstPromptTitle_) firstPromptTitle_ = promptTitle(text);
  }
  if (!timeline_.empty()) {
    const KeptEvent& previous = timeline_.back();
    // Compares the rewritten text, since that is what the timeline holds, so copies of an answer
    // block are recognised too.
    if (previous.kind == TimelineEventKind::userPrompt && previous.body && *previous.body == prompt &&
        (!lastCodexSource_ || *lastCodexSource_ != source)) {
      return;
    }
  }
  addEvent(TimelineEventKind::userPrompt, date, std::move(prompt));
  lastCodexSource_ = std::string(source);
}

}  // namespace ravelind
