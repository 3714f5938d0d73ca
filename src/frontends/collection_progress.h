// A one-line progress indicator on standard error for long collections (a first run over
// gigabytes of logs). It appears only when standard error is a terminal and the collection has run
// for about a second, and `finish` clears it before the command prints its result.
#pragma once

#include <chrono>

#include "collect/local_harness_collector.h"

namespace ravelind {

class CollectionProgressLine {
 public:
  CollectionProgressLine();
  ~CollectionProgressLine() { finish(); }
  CollectionProgressLine(const CollectionProgressLine&) = delete;
  CollectionProgressLine& operator=(const CollectionProgressLine&) = delete;

  // Shows progress on the collector until `finish`.
  void attach(LocalHarnessCollector& collector);
  void update(const CollectionProgress& progress);
  void finish();

 private:
  bool terminal_;
  bool shown_ = false;
  LocalHarnessCollector* collector_ = nullptr;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace ravelind
