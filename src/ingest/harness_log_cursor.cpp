#include "ingest/harness_log_cursor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "platform/read_only_file.h"

namespace ravelind {
namespace {

Date currentTime() { return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now()); }

// One chunk buffer per thread, with the parser's padding after it so lines inside the chunk parse
// in place.
char* chunkBuffer() {
  thread_local std::unique_ptr<char[]> buffer(new char[kReadChunkBytes + kLinePadding]());
  return buffer.get();
}

}  // namespace

HarnessLogCursor::HarnessLogCursor(HarnessKind harness, std::string deviceID, std::string fallbackID, Date now)
    : parser_(deviceID, now, harness, fallbackID),
      harness_(harness),
      deviceID_(std::move(deviceID)),
      fallbackID_(std::move(fallbackID)) {}

void HarnessLogCursor::handOver(std::string_view line) { parser_.handlePaddedLine(line); }

void HarnessLogCursor::consumeChunk(const char* data, std::size_t length) {
  std::size_t start = 0;
  while (start < length) {
    const void* found = std::memchr(data + start, '\n', length - start);
    if (found == nullptr) break;
    std::size_t end = static_cast<std::size_t>(static_cast<const char*>(found) - data);
    if (droppingOversizedLine_) {
      droppingOversizedLine_ = false;  // this line feed ends the skipped line
    } else if (pending_.empty()) {
      handOver(std::string_view(data + start, end - start));
    } else if (pending_.size() + (end - start) > kMaxLineBytes) {
      // Its start fitted under the limit at the last chunk's end, but the whole line does not.
      pending_.clear();
    } else {
      pending_.append(data + start, end - start);
      // The assembled line needs the parser's padding behind it as readable bytes.
      pending_.reserve(pending_.size() + kLinePadding);
      handOver(pending_);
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
  lastBytesRead_ = 0;
  ReadOnlyFile input(file);
  std::uint64_t size = knownSize ? static_cast<std::uint64_t>(std::max<std::int64_t>(*knownSize, 0)) : input.size();
  if (size < offset_) {
    offset_ = 0;
    droppingOversizedLine_ = false;
    parser_ = LogParser(deviceID_, currentTime(), harness_, fallbackID_);
  }
  pending_.clear();
  std::uint64_t position = offset_;
  if (position < size) {
    char* chunk = chunkBuffer();
    while (position < size) {
      std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(size - position, kReadChunkBytes));
      std::size_t got = input.readAt(position, chunk, wanted);
      if (got == 0) break;
      position += got;
      lastBytesRead_ += got;
      consumeChunk(chunk, got);
    }
  }
  offset_ = position - pending_.size();
  pending_.clear();
  if (pending_.capacity() > kReadChunkBytes) pending_.shrink_to_fit();  // don't keep a huge tail per cursor

  std::optional<std::string> title;
  if (harness_ != HarnessKind::claudeCode) {
    if (auto found = titles.find(parser_.rawID()); found != titles.end()) title = found->second;
  }
  return parser_.finalize(reference, title);
}

}  // namespace ravelind
