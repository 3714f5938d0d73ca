#include "ingest/deepseek_log_decoder.h"

#include <cstring>
#include <deque>
#include <optional>

#include "ingest/deepseek_session_rules.h"
#include "ingest/harness_log_cursor.h"
#include "ingest/line_fields.h"
#include "ingest/log_parser.h"

namespace ravelind {

// The line handler of one decoding: the step counter, the model of the latest request header and
// what the lines produced so far.
class DeepSeekLogDecoder::Lines {
 public:
  Lines(simdjson::dom::parser& parser, std::string_view sessionID) : parser_(parser), sessionID_(sessionID) {}

  // line: one line without its line feed; kLinePadding readable bytes must follow it.
  void handle(std::string_view line) {
    ++step_;
    simdjson::dom::element root;
    if (parser_.parse(line.data(), line.size(), false).get(root) != simdjson::SUCCESS) return;
    simdjson::dom::object object;
    if (root.get(object) != simdjson::SUCCESS) return;
    auto data = line::object(object, "data");
    if (!data) return;
    auto type = line::string(object, "type");

    if (type == "request/header") {
      if (auto model = line::string(line::objectOrEmpty(line::objectOrEmpty(*data, "header"), "config"), "model")) {
        model_ = std::string(*model);
      }
    }
    auto date = epochTime(line::field(object, "time"));
    if (!date) return;

    if (auto chunk = line::object(*data, "chunk"); chunk && line::string(*chunk, "type") == "usage") {
      if (auto usage = line::object(*chunk, "usage")) addUsage(*usage, *date);
    }
    if (type == "user/message" || type == "assistant/message") {
      bool prompt = type == "user/message";
      if (auto text = contentText(line::field(*data, "content"), "text")) addMessage(prompt, *date, std::move(*text));
    }
  }

  DeepSeekDecodedLog result() && {
    DeepSeekDecodedLog log;
    log.timeline.assign(std::make_move_iterator(timeline_.begin()), std::make_move_iterator(timeline_.end()));
    log.usage = std::move(usage_);
    return log;
  }

 private:
  void addUsage(simdjson::dom::object usage, Date date) {
    std::int64_t read = line::tokenCount(usage, "cacheReadTokens");
    std::int64_t write = line::tokenCount(usage, "cacheWriteTokens");
    std::int64_t in = read + line::tokenCount(usage, "inputTokens") + write;
    std::int64_t out = line::tokenCount(usage, "outputTokens");
    if (in + out < 1) return;
    UsageSample sample;
    sample.id = sessionID_;
    sample.id += ":step:";
    sample.id += std::to_string(step_);
    sample.sessionID = sessionID_;
    sample.timestamp = date;
    sample.tokensIn = in;
    sample.tokensOut = out;
    sample.model = model_;
    sample.cacheRead = read;
    sample.cacheWrite = write;
    usage_.push_back(std::move(sample));
  }

  void addMessage(bool prompt, Date date, std::string text) {
    TimelineEvent event;
    event.id = sessionID_;
    event.id += ":message:";
    event.id += std::to_string(step_);
    event.kind = prompt ? TimelineEventKind::userPrompt : TimelineEventKind::modelResponse;
    event.statusTone = StatusTone::info;
    event.timestamp = date;
    event.body = std::move(text);
    event.caption = prompt ? "userPrompt" : "modelResponse";
    event.tokenFlow = TokenFlow::hold;
    timeline_.push_back(std::move(event));
    if (timeline_.size() > kMaxTimelineEntries) timeline_.pop_front();
  }

  simdjson::dom::parser& parser_;
  std::string_view sessionID_;
  std::int64_t step_ = 0;
  std::optional<std::string> model_;
  std::deque<TimelineEvent> timeline_;
  std::vector<UsageSample> usage_;
};

DeepSeekLogDecoder::DeepSeekLogDecoder() : zstd_(kReadChunkBytes, kLinePadding) {}

DeepSeekDecodedLog DeepSeekLogDecoder::decode(const std::filesystem::path& log, std::string_view sessionID) {
  Lines lines(parser_, sessionID);
  bool dropping = false;  // inside a line that outgrew kMaxLineBytes
  pending_.clear();

  // The assembled line gets the parser's padding behind it before it is handed over.
  auto handlePending = [&] {
    std::size_t length = pending_.size();
    pending_.append(kLinePadding, '\0');
    lines.handle(std::string_view(pending_.data(), length));
    pending_.clear();
  };

  zstd_.decodeFile(log, [&](std::string_view piece) {
    const char* data = piece.data();
    std::size_t start = 0;
    while (start < piece.size()) {
      const void* found = std::memchr(data + start, '\n', piece.size() - start);
      if (found == nullptr) break;
      std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
      if (dropping) {
        dropping = false;  // this line feed ends the skipped line
      } else if (pending_.empty()) {
        lines.handle(piece.substr(start, end - start));  // parsed in place: the piece is padded
      } else if (pending_.size() + (end - start) > kMaxLineBytes) {
        pending_.clear();  // only its line feed shows that the whole line is over the limit
      } else {
        pending_.append(data + start, end - start);
        handlePending();
      }
      start = end + 1;
    }
    if (dropping) return;
    pending_.append(data + start, piece.size() - start);
    if (pending_.size() > kMaxLineBytes) {
      pending_.clear();
      dropping = true;
    }
  });
  // Unlike a growing JSONL file, the decompressed log is complete: its last line counts without
  // a line feed.
  if (!dropping && !pending_.empty()) handlePending();
  if (pending_.capacity() > kReadChunkBytes) pending_ = std::string();
  return std::move(lines).result();
}

}  // namespace ravelind
