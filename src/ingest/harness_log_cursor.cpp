#include "ingest/harness_log_cursor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// One chunk buffer per thread, with the parser's padding after it so lines inside the chunk parse
// in place.
char* chunkBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunkBytes + kLinePadding]());
  return buffer.get();
}

// The new bytes of an atomic read, with the parser's padding after them.
std::vector<char>& wholeReadBuffer() {
  thread_local std::vector<char> buffer;
  return buffer;
}

std::uint64_t newLineage() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}

}  // namespace

HarnessLogCursor::HarnessLogCursor(HarnessKind harness, std::string deviceID, std::string fallbackID, Date now)
    : parser_(deviceID, now, harness, fallbackID),
      harness_(harness),
      deviceID_(std::move(deviceID)),
      fallbackID_(std::move(fallbackID)),
      lineage_(newLineage()) {}

void HarnessLogCursor::handOver(std::string_view line, std::uint64_t at) {
  parser_.handlePaddedLine(line, at);
  ++revision_;
}

void HarnessLogCursor::restart() {
  offset_ = 0;
  droppingOversizedLine_ = false;
  parser_ = LogParser(deviceID_, currentTime(), harness_, fallbackID_);
  ++revision_;
  lineage_ = newLineage();
}

void HarnessLogCursor::consumeChunk(const char* data, std::size_t length, std::uint64_t at) {
  std::size_t start = 0;
  while (start < length) {
    const void* found = std::memchr(data + start, '\n', length - start);
    if (found == nullptr) break;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (droppingOversizedLine_) {
      droppingOversizedLine_ = false;  // this line feed ends the skipped line
    } else if (pending_.empty()) {
      handOver(std::string_view(data + start, end - start), at + start);
    } else if (pending_.size() + (end - start) > kMaxLineBytes) {
      // Its start fitted under the limit at the last chunk's end, but the whole line does not.
      pending_.clear();
    } else {
      pending_.append(data + start, end - start);
      // The assembled line needs the parser's padding behind it as readable bytes.
      pending_.reserve(pending_.size() + kLinePadding);
      handOver(pending_, at - (pending_.size() - end));
      pending_.clear();
    }
    start = end + 1;
  }
  if (droppingOversizedLine_) return;
  pending_.append(data + start, length - start);
  if (pending_.size() > kMaxLineBytes) {
    pending_.clear();
    pending_.shrink_to_fit();
    droppingOversizedLine_ = true;
  }
}

std::optional<ParsedHarnessSession> HarnessLogCursor::advance(const std::filesystem::path& file, Date reference,
                                                              std::optional<std::int64_t> knownSize,
                                                              const CodexTitles& titles) {
  read(file, knownSize);
  return finalize(reference, titles);
}

bool HarnessLogCursor::readIsAtomic(std::uint64_t size) const {
  // A cursor that never consumed anything has nothing to protect (its owner drops it on failure),
  // and its first read, often large, parses best from a chunk that stays in the processor's cache.
  if (offset_ == 0) return false;
  std::uint64_t from = size < offset_ ? 0 : offset_;
  return size - from <= kAtomicReadBytes;
}

void HarnessLogCursor::read(const std::filesystem::path& file, std::optional<std::int64_t> knownSize) {
  lastBytesRead_ = 0;
  ReadOnlyFile input(file);
  std::uint64_t size = knownSize ? static_cast<std::uint64_t>(std::max<std::int64_t>(*knownSize, 0)) : input.size();
  pending_.clear();
  if (readIsAtomic(size)) {
    // Everything new is read before the cursor changes, so a failed read leaves it as it was.
    std::uint64_t from = size < offset_ ? 0 : offset_;
    std::vector<char>& buffer = wholeReadBuffer();
    buffer.resize(static_cast<std::size_t>(size - from) + kLinePadding);
    std::size_t filled = 0;
    while (from + filled < size) {
      std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - from - filled, kReadChunkBytes));
      std::size_t got = input.readAt(from + filled, buffer.data() + filled, wanted);
      if (got == 0) break;
      filled += got;
    }
    if (size < offset_) restart();
    lastBytesRead_ = filled;
    // Fewer bytes than the longest line: the pending tail can never outgrow it here.
    if (filled > 0) consumeChunk(buffer.data(), filled, from);
    offset_ = from + filled - pending_.size();
    pending_.clear();
  } else {
    if (size < offset_) restart();
    std::uint64_t position = offset_;
    char* chunk = chunkBuffer();
    while (position < size) {
      std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - position, kReadChunkBytes));
      std::size_t got = input.readAt(position, chunk, wanted);
      if (got == 0) break;
      position += got;
      lastBytesRead_ += got;
      consumeChunk(chunk, got, position - got);
    }
    offset_ = position - pending_.size();
    pending_.clear();
  }
  // The buffer only lives during a read; kept, the longest line each cursor ever assembled would
  // add up over thousands of logs.
  std::string().swap(pending_);
  parser_.shrinkToFit();
}

std::vector<TimelineEvent> HarnessLogCursor::newestTimelineEvents(std::size_t count, const std::filesystem::path& file,
                                                                  const std::vector<TimelineEvent>& known) const {
  std::vector<TimelineEvent> events = parser_.newestTimelineEvents(count);
  std::size_t first = parser_.timelineSize() - events.size();
  std::optional<ReadOnlyFile> input;
  std::vector<char> line;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto span = parser_.releasedBody(first + i);
    if (!span) continue;
    auto same = std::find_if(known.begin(), known.end(), [&](const TimelineEvent& e) { return e.id == events[i].id; });
    if (same != known.end()) {
      events[i].body = same->body;
      continue;
    }
    try {
      if (!input) input.emplace(file);
      line.resize(span->length + kLinePadding);
      std::size_t filled = 0;
      while (filled < span->length) {
        std::size_t got = input->readAt(span->offset + filled, line.data() + filled, span->length - filled);
        if (got == 0) break;
        filled += got;
      }
      if (filled == span->length) {
        events[i].body = LogParser::bodyOfLine(std::string_view(line.data(), filled), harness_, fallbackID_);
      }
    } catch (const Error&) {
      // Gone or unreadable since it was read: the body stays absent.
    }
  }
  return events;
}

std::optional<std::string> HarnessLogCursor::title(const CodexTitles& titles) const {
  if (harness_ == HarnessKind::claudeCode) return std::nullopt;
  if (auto found = titles.find(parser_.rawID()); found != titles.end()) return found->second;
  return std::nullopt;
}

std::optional<ParsedHarnessSession> HarnessLogCursor::finalize(Date reference, const CodexTitles& titles,
                                                               WithTimeline timeline,
                                                               const std::optional<std::string>& loginAccount) const {
  return parser_.finalize(reference, title(titles), timeline, loginAccount);
}

}  // namespace ravelind
