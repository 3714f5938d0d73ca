// Helpers for the session-transfer tests: predictable identifiers, a conversation file and folders
// standing in for the harness homes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontends/session_transfer.h"
#include "ingest/ingest_test_support.h"

namespace ravelind::testing {

// Identifiers 00000000-0000-4000-8000-000000000001, ...02, ... in the order they are asked for.
inline SessionTransfer::NewID countingIDs() {
  auto next = std::make_shared<int>(0);
  return [next] {
    char id[37];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++*next);
    return std::string(id);
  };
}

inline std::string conversationLine(const TransferMessage& message) { return encodeJson(message) + "\n"; }

inline std::string conversationFile(const std::vector<TransferMessage>& messages) {
  std::string bytes;
  for (const auto& message : messages) bytes += conversationLine(message);
  return bytes;
}

// Harness homes and a data folder inside `root`, none of them created yet.
inline SessionTransfer::Homes homesIn(const std::filesystem::path& root) {
  return SessionTransfer::Homes{root / "home", root / "codex", root / "claude", root / "data"};
}

// The Trash lives under HOME / XDG_DATA_HOME: every test shares one fake home, set before the
// first trash call and kept for the whole program, so the user's real Trash is never touched.
inline const std::filesystem::path& fakeTrash() {
  static TempDir home;
  static const std::filesystem::path trash = [] {
    ::setenv("HOME", home.path().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.path() / "data").c_str(), 1);
    return home.path() / "data" / "Trash";
  }();
  return trash;
}

// Every file below `folder`, as paths relative to it (empty when the folder does not exist).
inline std::vector<std::string> filesBelow(const std::filesystem::path& folder) {
  std::vector<std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (!entry.is_directory()) files.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace ravelind::testing
