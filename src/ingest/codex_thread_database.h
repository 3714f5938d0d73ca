// The Codex thread database ("state_5.sqlite" in the Codex home): the titles it keeps for threads,
// including the names a user gave when renaming one, which the thread index file lacks.
//
// Read through a read-only connection that never writes; the harness may be writing meanwhile.
// Columns are looked up first, so older and newer tables work: a thread's "name" (set by a rename)
// is its title, else its "title"; a table with neither, or no "threads" table, gives no titles.
// Names the harness generated from context are skipped as the index file's are.
#pragma once

#include <filesystem>

#include "ingest/codex_index.h"

namespace ravelind {

// Fails with FleetError invalidData when the file cannot be opened or read (see
// ReadOnlySessionDatabase); a file that is not a regular file is not opened at all and gives none.
[[nodiscard]] CodexTitles readCodexThreadTitles(const std::filesystem::path& file);

}  // namespace ravelind
