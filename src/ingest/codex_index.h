// The Codex thread index: human titles of Codex sessions, one JSON object per line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ravelind {

// Thread id -> title.
using CodexTitles = std::unordered_map<std::string, std::string>;

// Reads the index bytes; never fails. Lines that do not decode, empty titles and titles that are
// harness-generated context are skipped; a later line for an id replaces an earlier one.
[[nodiscard]] CodexTitles parseCodexIndex(std::string_view bytes);

// A thread name as a title: trimmed, absent when empty or harness-generated context.
[[nodiscard]] std::optional<std::string_view> codexTitleText(std::string_view name);

// Whether a Codex user text is context the harness added ("# AGENTS.md instructions",
// "<environment_context>", "<user_action>", "<permissions instructions>"), not a prompt.
[[nodiscard]] bool isCodexContextText(std::string_view text);

}  // namespace ravelind
