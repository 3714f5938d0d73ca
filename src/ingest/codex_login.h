// The account of the Codex login: the account id in the Codex home's "auth.json", as the account
// identifier sessions are grouped under.
//
// The file also holds the login's tokens. They are never looked at: only the account id is taken
// from the bytes, and the bytes are wiped before they are freed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravelind {

// "openai:" + the SHA-256 (lower-case hex) of an OpenAI account id.
[[nodiscard]] std::string codexAccountID(std::string_view accountID);

// The account identifier of the login in `file`; absent when the file is missing, is no JSON
// object, or holds no account id (an API-key login). Fails with the file system's Error when the
// file exists but cannot be read, is a link or is not a regular file.
[[nodiscard]] std::optional<std::string> readCodexLoginAccount(const std::filesystem::path& file);

}  // namespace ravelind
