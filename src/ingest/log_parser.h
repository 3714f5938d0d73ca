// LogParser: the parse state of one Claude Code or Codex session log while it is read.
//
// The cursor hands it complete lines; it keeps what the lines said (identity, model, project,
// status, timeline, usage, quota) and `finalize` turns that into a ParsedHarnessSession at any
// time without changing the state. A plain value owned by one cursor; not thread-safe. Nothing
// here fails: lines that are too long without a wanted type, not JSON, not an object or without a
// string "type" are counted and ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "ingest/newest_entries.h"
#include "ingest/response_key_set.h"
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
  // fallbackID (the log's file name without extension) is taken repaired to valid UTF-8.
  LogParser(std::string deviceID, Date now, HarnessKind harness, std::string fallbackID);

  // Handles one line (without its line feed). Copies it into a padded buffer first.
  void handleLine(std::string_view line);
  // The same without the copy: the `kLinePadding` bytes after the line must be readable.
  // fileOffset: where the line starts in its file, kept with the timeline entry it may add, so
  // that a released body can be read again (see `releaseBodies`).
  void handlePaddedLine(std::string_view line, std::uint64_t fileOffset = 0);

  // The session as it stands; absent until a line identified the session and one had a date.
  // loginAccount: the account of the Codex login (see codex_login.h), for an OpenAI Codex session
  // whose header names none.
  [[nodiscard]] std::optional<ParsedHarnessSession> finalize(
      std::optional<Date> reference, std::optional<std::string> title, WithTimeline timeline = WithTimeline::yes,
      const std::optional<std::string>& loginAccount = std::nullopt) const;

  // What of `finalize` depends on the reference time: whether a running session counts as idle,
  // and which quota periods have not reset yet. Two reference times with equal keys give equal
  // finalisations of an unchanged parser.
  [[nodiscard]] std::uint64_t referenceKey(Date reference) const;

  // The timeline, newest entry last: its length, the UTF-8 byte count of an entry's body (0 without
  // one), and its newest `count` entries as `finalize` gives them.
  [[nodiscard]] std::size_t timelineSize() const { return timeline_.size(); }
  [[nodiscard]] std::size_t timelineBodyBytes(std::size_t index) const;
  [[nodiscard]] std::vector<TimelineEvent> newestTimelineEvents(std::size_t count) const;

  // Bodies make up most of a parser's memory and the mirror ships few of them, so an owner that can
  // read its file again may drop them: every body is released, except in a Codex log the newest
  // one, which its handler compares new replies with. A released body is absent from `finalize` and
  // `newestTimelineEvents` until it is put back with `restoreBody`; `releasedBody` tells where its
  // line is in the file.
  void releaseBodies();
  struct LineSpan {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
  };
  [[nodiscard]] std::optional<LineSpan> releasedBody(std::size_t index) const;
  // The body of the entry that handing the line alone to a fresh parser adds, if any.
  // Gives back the spare capacity of the sample and timeline lists: called once a read is over,
  // since a log read in one go leaves them up to half empty.
  void shrinkToFit();
  [[nodiscard]] static std::optional<std::string> bodyOfLine(std::string_view paddedLine, HarnessKind harness,
                                                             const std::string& fallbackID);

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
  // Sessions keep up to kMaxTimelineEntries of these, almost all with their body released, so
  // the fields are laid out without padding and the body costs a pointer.
  struct KeptEvent {
    Date timestamp;
    std::int64_t line = 0;           // lineNumber when it was added
    std::uint64_t sourceOffset = 0;  // the line that added it
    std::uint32_t sourceLength = 0;
    std::uint32_t before = 0;  // entries on the timeline when it was added
    std::uint32_t prefix = 0;  // index into idPrefixes_: the session identifier when it was added
    std::uint32_t bodyBytes = 0;
    TimelineEventKind kind = TimelineEventKind::modelResponse;
    bool released = false;                    // the body was dropped by releaseBodies
    std::shared_ptr<const std::string> body;  // immutable, so copies of a parser may share it
  };
  TimelineEvent expand(const KeptEvent& kept) const;

  // A usage sample as it is kept: a UsageSample is some 600 bytes with its strings and index entry,
  // and a long log holds tens of thousands; the session identifier and the model are shared, and
  // the rest of the id lives in suffixes_ instead of a string of its own.
  struct KeptSample {
    static constexpr std::uint8_t kCacheRead = 1, kCacheWrite = 2, kCacheWriteHour = 4, kFast = 8, kFastValue = 16;
    Date timestamp;
    std::int64_t tokensIn = 0;
    std::int64_t tokensOut = 0;
    std::int64_t cacheRead = 0;
    std::int64_t cacheWrite = 0;
    std::int64_t cacheWriteHour = 0;
    std::uint32_t prefix = 0;    // index into idPrefixes_: the session identifier (its sessionID, and its id's start)
    std::uint32_t model = 0;     // 1 + index into models_; 0: none
    std::uint32_t suffixAt = 0;  // the id after the session identifier: a span of suffixes_
    std::uint32_t suffixSize = 0;
    std::uint8_t present = 0;  // which optional fields are present (and fast's value)
  };
  UsageSample expand(const KeptSample& kept) const;
  std::string_view suffixOf(const KeptSample& kept) const {
    return std::string_view(suffixes_).substr(kept.suffixAt, kept.suffixSize);
  }
  void keepSuffix(KeptSample& sample, std::string_view suffix);
  // The index of the current session identifier in idPrefixes_.
  std::uint32_t currentPrefix();
  std::uint32_t modelIndex(std::optional<std::string_view> name);
  std::optional<std::string> modelName(std::uint32_t index) const;
  const KeptSample* findModern(std::uint32_t prefix, std::string_view suffix) const;
  // The slot of modernSlots_ that holds the sample with this key, or the empty slot where it goes.
  std::size_t modernSlot(std::uint32_t prefix, std::string_view suffix) const;

  // The wanted type word of the first type marker of a long line, or absent: the line is skipped.
  std::optional<std::string_view> longLineMarker(std::string_view line) const;
  void handleParsed(Object object);
  // Notes the line's time in the session's span; its date, when the timestamp parses.
  std::optional<Date> noteTime(std::optional<std::string_view> timestamp);

  void noteModel(std::optional<std::string_view> name);
  void addEvent(TimelineEventKind kind, std::optional<Date> date, std::optional<std::string> body);
  std::optional<std::string> modelForSample() const;

  void handleClaudeLine(Object line, std::string_view type, std::optional<Date> date);
  void noteClaudeHeader(std::optional<std::string_view> sessionID, std::optional<std::string_view> version,
                        std::optional<std::string_view> cwd, std::optional<std::string_view> branch);
  // A "system" line reporting a failed API request: one error, its message on the timeline.
  void handleClaudeApiError(Object line, std::optional<Date> date);
  void handleClaudeUsage(Object message, Object usage, std::string_view messageID,
                         std::optional<std::string_view> requestID, Date date);

  void handleCodexLine(Object line, std::string_view type, std::optional<Date> date);
  void handleCodexSessionMeta(Object payload);
  void handleCodexUsageRecord(Object payload, Date date);
  void handleCodexEvent(Object payload, std::optional<Date> date);
  // A turn that ended with an "error" object: the turn failed, one error with its message.
  void handleCodexTurnFailure(Object error, std::optional<Date> date);
  void handleCodexTokenCount(Object payload, std::optional<Date> date);
  void handleCodexCounters(Object info, const CodexTokens& last, Date date);
  void handleCodexResponseItem(Object payload, std::optional<Date> date);
  void addCodexResponse(std::optional<Date> date, std::string_view text, std::string_view source);
  void addCodexPrompt(std::optional<Date> date, std::string_view text, std::string_view source);
  void storeModern(KeptSample sample, std::string_view suffix);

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
  NewestEntries<KeptEvent> timeline_{kMaxTimelineEntries};
  std::vector<std::string> idPrefixes_;  // distinct session identifiers that entries and samples were made under
  std::vector<std::string> models_;      // distinct model names of samples
  // Per-request samples in the order they first appeared, with an open-addressing index by a hash
  // of the sample id (1 + index into modern_; 0: empty; a power of two at most half full).
  std::vector<KeptSample> modern_;
  std::vector<std::uint32_t> modernSlots_;
  std::string suffixes_;
  std::vector<KeptSample> legacy_;
  std::vector<KeptSample> lastOnly_;
  std::optional<CodexTokens> highWater_;
  std::optional<std::string> firstModel_;
  std::optional<std::string> lastCodexSource_;
  std::int64_t lineNumber_ = 0;
  LineSpan currentLine_;
  std::int64_t errors_ = 0;
  bool valid_ = false;
  std::optional<std::string> accountID_;
  bool openAIProvider_ = false;  // the Codex session header names OpenAI as its model provider
  std::optional<CodexQuota> quota_;
  // Claude responses already on the timeline: a 128-bit hash of the message id (or line) and of
  // the text. Hashes instead of the texts keep the set small; a collision would need two different
  // replies of one session with equal 128-bit hashes.
  ResponseKeySet claudeMessageIDs_;
};

// The text of a message content value: a string, or the "text" of every block of `blockType` in
// a list of objects joined by blank lines; trimmed, cut to 24,000 characters; absent when empty.
[[nodiscard]] std::optional<std::string> contentText(std::optional<simdjson::dom::element> content,
                                                     std::string_view blockType);

}  // namespace ravelind
