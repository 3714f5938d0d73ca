// Where the program and the harnesses keep their files on this computer.
//
// These are the only functions that read the locations from the environment (HOME, XDG_DATA_HOME,
// CLAUDE_CONFIG_DIR, CODEX_HOME, TMPDIR); everything else takes folders as parameters, so tests never touch
// the real home. The environment is read at every call.
#pragma once

#include <filesystem>

namespace ravelind::paths {

// $HOME when set and not empty, otherwise the home folder of the user's password entry. Throws a
// system Error (ENOENT) when neither names one.
[[nodiscard]] std::filesystem::path homeDirectory();

// The program's own data folder (usage history, exports, stored secrets): $XDG_DATA_HOME/Ravelind
// when XDG_DATA_HOME holds an absolute path, otherwise <home>/.local/share/Ravelind. Not created
// here. Throws like `homeDirectory` when it needs the home and has none.
[[nodiscard]] std::filesystem::path dataDirectory();

// The user's temporary folder: $TMPDIR when it holds an absolute path, otherwise /tmp.
[[nodiscard]] std::filesystem::path temporaryFolder();

// Claude Code's home: $CLAUDE_CONFIG_DIR when set and not empty, otherwise <home>/.claude.
[[nodiscard]] std::filesystem::path claudeHome(const std::filesystem::path& home);
// Codex's home: $CODEX_HOME when set and not empty, otherwise <home>/.codex.
[[nodiscard]] std::filesystem::path codexHome(const std::filesystem::path& home);

}  // namespace ravelind::paths
