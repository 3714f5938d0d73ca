/*
 * Supplies the display name and source text of each harness kind from one table, and the JSON form
 * of the capability matrix. Both lookups use the enumerator's number as the row index.
 */
#include "model/harness_kind.h"

#include "model/localization.h"

namespace ravelind {
namespace {

struct HarnessTexts {
  std::string_view displayName;
  std::string_view source;
};

// Rows follow the order of HarnessKind: cursor is 4 and finds row 4, "Cursor". A missing row would
// still compile and leave empty texts at the end.
constexpr std::array<HarnessTexts, 15> kTexts{{
    {"Claude Code", "Local session logs"},
    {"Claude Desktop", "Standalone desktop adapter"},
    {"Codex CLI", "Local logs & event interface"},
    {"Codex Desktop", "Desktop app data adapter"},
    {"Cursor", "Local data & authorized API"},
    {"Grok Build", "CLI / ACP"},
    {"Grok Bot", "Authorized remote event source"},
    {"OpenCode", "Local SQLite session data"},
    {"ZCode", "Local SQLite session data"},
    {"DSH", "Local compressed session logs"},
    {"Hermes Agent", "Local session / Gateway"},
    {"Muse Code", "CLI events & logs"},
    {"Kimi Code", "Local logs & /usage"},
    {"Antigravity", "Official usage endpoint + local adapter"},
    {"Pi", "JSONL session / SDK"},
}};

}  // namespace

// The index is not checked, so `kind` must be a declared enumerator. The view points at a string
// literal and stays valid for the whole run.
std::string_view displayName(HarnessKind kind) { return kTexts[static_cast<std::size_t>(kind)].displayName; }

std::string sourceDescription(HarnessKind kind) { return localized(kTexts[static_cast<std::size_t>(kind)].source); }

void JsonCodec<CapabilityMatrix>::encode(JsonWriter& w, const CapabilityMatrix& v) {
  w.beginObject();
  w.field("events", v.events);
  w.field("quota", v.quota);
  w.field("sessions", v.sessions);
  w.field("tokens", v.tokens);
  w.endObject();
}

// All four levels are required; the `unsupported` defaults do not replace a missing key.
CapabilityMatrix JsonCodec<CapabilityMatrix>::decode(JsonElement e) {
  ObjectReader r(e);
  CapabilityMatrix v;
  v.quota = r.required<CapabilityLevel>("quota");
  v.tokens = r.required<CapabilityLevel>("tokens");
  v.sessions = r.required<CapabilityLevel>("sessions");
  v.events = r.required<CapabilityLevel>("events");
  return v;
}

}  // namespace ravelind
