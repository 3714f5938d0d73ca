// ClaudeQuotaAttachment: puts the Claude account and quota windows of Claude Code's status-line
// usage file on the session that file names.
//
// It owns the latest attachment (the session, the account, the session with the account): while
// both are unchanged, the same attached session object is handed on. Nothing is attached when the
// file is missing, unreadable, from the future, or names a session the collection does not have.
// Never fails.
#pragma once

#include <filesystem>
#include <optional>

#include "collect/collection_sources.h"

namespace ravelind {

class ClaudeQuotaAttachment {
 public:
  explicit ClaudeQuotaAttachment(std::filesystem::path home) : home_(std::move(home)) {}

  // The account takes its handle from `device`, the collection's device sample.
  void attach(Collection& c, const Device& device, Date now);

 private:
  struct Attached {
    SessionPtr session;
    ProviderAccount account;
    SessionPtr attached;
  };
  std::filesystem::path home_;
  std::optional<Attached> latest_;
};

}  // namespace ravelind
