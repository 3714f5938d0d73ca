// DeepSeekStage: the sessions of DeepSeek Harness, read through its index by DeepSeekHarnessReader
// (which keeps its own per-file cache).
//
// It owns the reader and the sessions the latest collection handed on: a session equal to the
// previous collection's is handed on as that same object, which is what lets the later stages skip
// it. Nothing is read when the harness's index does not exist.
//
// Failures: a reading that fails is counted in the collection's read failures and adds nothing.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "collect/collection_sources.h"
#include "ingest/deepseek_harness_reader.h"

namespace ravelind {

class DeepSeekStage {
 public:
  explicit DeepSeekStage(std::filesystem::path home) : home_(std::move(home)) {}

  // Adds the sessions active since `cutoff` (the start of a local day) to `c`.
  void read(Collection& c, Date cutoff);

 private:
  std::filesystem::path home_;
  std::unique_ptr<DeepSeekHarnessReader> reader_;  // made at the first reading
  std::map<std::string, SessionPtr> sessions_;     // as the latest collection handed them on
};

}  // namespace ravelind
