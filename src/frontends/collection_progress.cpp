/*
 * Draws collection progress as one terminal line: attach installs a handler on the collector,
 * update throttles and redraws, finish removes the handler and wipes the line.
 */
#include "frontends/collection_progress.h"

#include <cstdio>
#include <string>

#include "platform/console.h"

namespace ravelind {

CollectionProgressLine::CollectionProgressLine()
    : terminal_(console::errorIsTerminal()), start_(std::chrono::steady_clock::now()) {}

void CollectionProgressLine::attach(LocalHarnessCollector& collector) {
  if (!terminal_) return;
  collector_ = &collector;
  collector.setProgressHandler([this](const CollectionProgress& progress) { update(progress); });
}

void CollectionProgressLine::update(const CollectionProgress& progress) {
  auto now = std::chrono::steady_clock::now();
  // Counted from construction, not from attach.
  if (now - start_ < std::chrono::seconds(1)) return;
  if (shown_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
  lastDrawn_ = now;
  shown_ = true;
  char line[128];
  std::snprintf(line, sizeof line, "\r\033[KReading agent logs: %llu files, %.1f MB",
                static_cast<unsigned long long>(progress.files), static_cast<double>(progress.bytesRead) / 1e6);
  console::writeError(line);
}

void CollectionProgressLine::finish() {
  // The handler captures this object by raw pointer, so it must be gone before the object is.
  // Nulling collector_ lets the destructor call finish again without effect.
  if (collector_ != nullptr) {
    collector_->setProgressHandler({});
    collector_ = nullptr;
  }
  if (shown_) {
    console::writeError("\r\033[K");
    shown_ = false;
  }
}

}  // namespace ravelind
