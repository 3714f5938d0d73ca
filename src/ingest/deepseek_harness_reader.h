// DeepSeekHarnessReader: the sessions of DeepSeek Harness, from its session index and the
// zstd-compressed JSONL log of each session.
//
// The index (~/.dsh/storages/session_projcache.json) gives each session's identity, dates, title,
// project and token totals; the log (~/.dsh/sessions/<group>/<session>/session.jsonl.zstd), when
// it decodes, gives the timeline and per-step usage. Decoding happens in-process (libzstd); a log
// that cannot be read or is not complete zstd data counts as a failed decoding, which is absorbed.
//
// Each decoded log is cached against its file stamp, so an unchanged log costs one stat per read.
// A cached entry is replaced only by a successful decoding of a changed log: a log that stops
// decoding (for example while it is rewritten) keeps serving its last good result. Entries of logs
// not met in a read are dropped at its end.
//
// One reader per collector; it owns its cache. Not thread-safe: one read at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <simdjson.h>

#include "ingest/deepseek_log_decoder.h"
#include "json/date.h"
#include "model/agent_session.h"
#include "platform/file_stamp.h"

namespace ravelind {

class DeepSeekHarnessReader {
 public:
  explicit DeepSeekHarnessReader(const std::filesystem::path& home);

  // The index file; the collector reads only while a file exists here.
  const std::filesystem::path& index() const { return index_; }
  const std::filesystem::path& root() const { return root_; }

  // The sessions whose latest prompt (or creation) is not earlier than cutoff, with ids
  // deviceID + ":deepseekHarness:" + index id; order not significant.
  // Throws the file system's Error when the index cannot be read, a decoding Error when it is not
  // JSON, and FleetError invalidData "Could not read the DeepSeek Harness session index." when it
  // has the wrong shape. Problems of single sessions and logs are absorbed.
  [[nodiscard]] std::vector<ParsedHarnessSession> read(std::string_view deviceID, Date cutoff);

  // Logs decoded (successfully or not) by the latest read, and logs now cached.
  std::size_t lastDecodeAttempts() const { return lastDecodeAttempts_; }
  std::size_t cachedLogCount() const { return files_.size(); }

 private:
  struct Parsed {
    SessionFileStamp stamp;
    std::string sessionID;  // the ids inside were built from it
    std::vector<TimelineEvent> timeline;
    std::vector<UsageSample> usage;
  };

  // What one read works with: the session folders by name, the logs met, and a decoder made on
  // the first decoding and freed (with its buffers) when the read ends.
  struct ReadState {
    std::string_view deviceID;
    Date cutoff;
    std::unordered_map<std::string, std::filesystem::path> folders;
    std::unordered_set<std::string> seen;
    std::optional<DeepSeekLogDecoder> decoder;
  };

  std::optional<ParsedHarnessSession> readSession(ReadState& state, std::string_view indexID,
                                                  simdjson::dom::object row);
  // The decoding of the log, from the cache or fresh; absent when the log has no stamp or never
  // decoded.
  const Parsed* decodedLog(ReadState& state, const std::filesystem::path& log, const std::string& sid);

  std::unordered_map<std::string, Parsed> files_;  // keyed by the log's path
  std::filesystem::path index_;
  std::filesystem::path root_;
  std::size_t lastDecodeAttempts_ = 0;
};

}  // namespace ravelind
