// LogParser: the parse state of one Claude Code or Codex session log while it is read.
//
// The cursor hands it complete lines; it keeps what the lines said (identity, model, project,
// status, timeline, usage, quota) and `finalize` turns that into a ParsedHarnessSession at any
// time without changing the state. A plain value owned by one cursor; not thread-safe. Nothing
// here fails: lines that are too long without a wanted type, not JSON, not an object or without a
// string "type" are counted and ignored.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "model/agent_session.h"

namespace ravelind {

inline constexpr std::size_t kMaxTimelineEntries = 400;
// Lines at least this long are searched for a wanted type before any JSON parsing.
inline constexpr std::size_t kLongLineBytes = 1024;
// Readable bytes a caller of `handlePaddedLine` guarantees after the line.
inline constexpr std::size_t kLinePadding = simdjson::SIMDJSON_PADDING;

// Cumulative Codex token counters.
struct CodexTokens {
  std::int64_t input = 0;
  std::int64_t output = 0;
  std::int64_t read = 0;
  std::int64_t write = 0;
};

// The latest rate-limit reading of a Codex session.
struct CodexQuota {
  std::vector<QuotaPeriod> periods;
  Date observed;
  std::string plan;
};

// Whether `finalize` copies the timeline into its result.
enum class WithTimeline { yes, no };

class LogParser {
 public:
  LogParser(std::string deviceID, Date now, HarnessKind harness, std::string fallbackID);

  // Handles one line (without its line feed). Copies it into a padded buffer first.
  void handleLine(std::string_view line);
  // The same without the copy: the `kLinePadding` bytes after the line must be readable.
  void handlePaddedLine(std::string_view line);

  // The session as it stands; absent until a line identified the session and one had a date.
  [[nodiscard]] std::optional<ParsedHarnessSession> finalize(std::optional<Date> reference,
                                                             std::optional<std::string> title,
                                                             WithTimeline timeline = WithTimeline::yes) const;

  // What of `finalize` depends on the reference time: whether a running session counts as idle,
  // and which quota periods have not reset yet. Two reference times with equal keys give equal
  // finalisations of an unchanged parser.
  [[nodiscard]] std::uint64_t referenceKey(Date reference) const;

  // The timeline, newest entry last: its length, the UTF-8 byte count of an entry's body (0 without
  // one), and its newest `count` entries as `finalize` gives them.
  [[nodiscard]] std::size_t timelineSize() const { return timeline_.size(); }
  [[nodiscard]] std::size_t timelineBodyBytes(std::size_t index) const;
  [[nodiscard]] std::vector<TimelineEvent> newestTimelineEvents(std::size_t count) const;

  // deviceID + ":claude:" or ":codex:" + rawID as it is now.
  [[nodiscard]] std::string sessionIdentifier() const;

  const std::string& rawID() const { return rawID_; }
  HarnessKind harness() const { return harness_; }
  std::int64_t lineNumber() const { return lineNumber_; }
  bool valid() const { return valid_; }

 private:
  using Object = simdjson::dom::object;
  using Element = simdjson::dom::element;

  // A timeline entry as it is kept: a full TimelineEvent is several hundred bytes of fixed fields
  // whose values follow from these few, so it is built only when a finalisation asks for it.
  struct KeptEvent {
    Date timestamp;
    std::int64_t line = 0;     // lineNumber when it was added
    std::uint32_t before = 0;  // entries on the timeline when it was added
    std::uint16_t prefix = 0;  // index into idPrefixes_: the session identifier when it was added
    TimelineEventKind kind = TimelineEventKind::modelResponse;
    std::optional<std::string> body;
  };
  TimelineEvent expand(const KeptEvent& kept) const;

  bool passesLongLineFilter(std::string_view line) const;
  void handleParsed(Object object);

  void noteModel(std::optional<std::string_view> name);
  void addEvent(TimelineEventKind kind, std::optional<Date> date, std::optional<std::string_view> body);
  std::optional<std::string> modelForSample() const;

  void handleClaudeLine(Object line, std::string_view type, std::optional<Date> date);
  void handleClaudeUsage(Object message, Object usage, std::string_view messageID, std::optional<std::string_view> requestID,
                         Date date);

  void handleCodexLine(Object line, std::string_view type, std::optional<Date> date);
  void handleCodexSessionMeta(Object payload);
  void handleCodexUsageRecord(Object payload, Date date);
  void handleCodexEvent(Object payload, std::optional<Date> date);
  void handleCodexTokenCount(Object payload, std::optional<Date> date);
  void handleCodexCounters(Object info, const CodexTokens& last, Date date);
  void handleCodexResponseItem(Object payload, std::optional<Date> date);
  void addCodexResponse(std::optional<Date> date, std::string_view text, std::string_view source);
  void addCodexPrompt(std::optional<Date> date, std::string_view text, std::string_view source);
  void storeModern(UsageSample sample);

  std::string deviceID_;
  Date now_;
  HarnessKind harness_;
  std::string rawID_;
  std::string fallbackID_;
  std::optional<std::string> parentID_;
  std::string model_ = "unknown";
  std::string version_ = "unknown";
  std::string project_ = "Private project";
  std::optional<std::string> branch_;
  std::optional<std::string> firstPromptTitle_;
  std::optional<Date> started_;
  std::optional<Date> lastActivity_;
  std::optional<Date> ended_;
  SessionStatus status_ = SessionStatus::idle;
  std::int64_t context_ = 0;
  std::int64_t contextWindow_ = 0;
  std::deque<KeptEvent> timeline_;
  std::vector<std::string> idPrefixes_;  // distinct session identifiers that timeline entries were added under
  // Per-request samples in the order they first appeared, with an index by sample id.
  std::vector<UsageSample> modern_;
  std::unordered_map<std::string, std::size_t> modernIndex_;
  std::vector<UsageSample> legacy_;
  std::vector<UsageSample> lastOnly_;
  std::optional<CodexTokens> highWater_;
  std::optional<std::string> firstModel_;
  std::optional<std::string> lastCodexSource_;
  std::int64_t lineNumber_ = 0;
  std::int64_t errors_ = 0;
  bool valid_ = false;
  std::optional<std::string> accountID_;
  std::optional<CodexQuota> quota_;
  // Claude responses already on the timeline: message id (or line) + ":" + a hash of the text.
  // A 64-bit hash instead of the text keeps the set small; a collision would need two different
  // replies under one message id with equal hashes.
  std::unordered_set<std::string> claudeMessageIDs_;
};

// The text of a message content value: a string, or the "text" of every block of `blockType` in
// a list of objects joined by blank lines; trimmed, cut to 24,000 characters; absent when empty.
[[nodiscard]] std::optional<std::string> contentText(std::optional<simdjson::dom::element> content,
                                                     std::string_view blockType);

}  // namespace ravelind
