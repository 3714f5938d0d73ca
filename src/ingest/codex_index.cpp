/*
 * Turns index lines into a map from thread id to title, and holds the text rules that tell titles
 * and typed prompts from harness context. Each line is parsed on its own, so a bad one costs only
 * itself. The Codex log handler applies the same context test to prompts.
 */
#include "ingest/codex_index.h"

#include <array>

#include "ingest/text_rules.h"
#include "json/codec.h"

namespace ravelind {
namespace {

struct CodexIndexEntry {
  std::string id;
  std::string threadName;
};

}  // namespace

template <>
struct JsonCodec<CodexIndexEntry> {
  static CodexIndexEntry decode(JsonElement e) {
    ObjectReader r(e);
    return {r.required<std::string>("id"), r.required<std::string>("thread_name")};
  }
};

bool isCodexContextText(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kPrefixes{"# AGENTS.md instructions", "<environment_context>",
                                                             "<user_action>", "<permissions instructions>"};
  for (std::string_view prefix : kPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<std::string_view> codexTitleText(std::string_view name) {
  name = trimWhitespace(name);
  if (name.empty() || isCodexContextText(name) || name.starts_with("<send_user_message_question_reply>"))
    return std::nullopt;
  return name;
}

CodexTitles parseCodexIndex(std::string_view bytes) {
  CodexTitles titles;
  simdjson::dom::parser parser;
  while (!bytes.empty()) {
    std::size_t end = bytes.find('\n');
    std::string_view lineText = bytes.substr(0, end);
    // Without a final newline `end` is npos, and npos + 1 would wrap to 0 and loop forever; the
    // whole rest is dropped instead.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (lineText.empty()) continue;
    CodexIndexEntry entry;
    try {
      entry = JsonCodec<CodexIndexEntry>::decode(parseDocument(parser, lineText));
    } catch (const DecodeFailure&) {
      continue;
    }
    auto name = codexTitleText(entry.threadName);
    // A later line whose name is rejected leaves the earlier title for that id in place.
    if (!name) continue;
    titles.insert_or_assign(std::move(entry.id), std::string(*name));
  }
  return titles;
}

}  // namespace ravelind
