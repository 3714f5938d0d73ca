// The closed vocabularies every record uses: harness kinds, harness and session states,
// capability levels, timeline entry kinds, status tones and token flow directions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "json/codec.h"

namespace ravelind {

// The number of each kind is also its row in the text table behind displayName and
// sourceDescription. A new kind therefore needs an entry at the same position in three places:
// here, in the names below and in that table. Both array sizes, now 15, must grow with it.
enum class HarnessKind : std::uint8_t {
  claudeCode,
  claudeDesktop,
  codexCLI,
  codexDesktop,
  cursor,
  grokBuild,
  grokBot,
  openCode,
  zcode,
  deepseekHarness,
  hermesAgent,
  museCode,
  kimiCode,
  antigravity,
  pi
};
template <>
struct EnumNames<HarnessKind> {
  // These are the raw strings, distinct from the display names: deepseekHarness is shown to users
  // as "DSH".
  static constexpr std::array<std::string_view, 15> names{
      "claudeCode", "claudeDesktop",   "codexCLI",    "codexDesktop", "cursor",   "grokBuild",   "grokBot", "openCode",
      "zcode",      "deepseekHarness", "hermesAgent", "museCode",     "kimiCode", "antigravity", "pi"};
};

// Fixed English name, never translated ("DSH" for deepseekHarness).
[[nodiscard]] std::string_view displayName(HarnessKind kind);
// Where the harness's data comes from; localised, with the English text as key and default.
[[nodiscard]] std::string sourceDescription(HarnessKind kind);

// Numbers are not comparable between these enums even where the words match: idle is 1 here but 3
// in SessionStatus. Convert by name, never by casting.
enum class HarnessState { active, idle, discovered, degraded, error };
template <>
struct EnumNames<HarnessState> {
  static constexpr std::array<std::string_view, 5> names{"active", "idle", "discovered", "degraded", "error"};
};

// `live` has the value 0 and `unsupported` the value 4, so a zeroed level would read as live.
enum class CapabilityLevel { live, shared, local, processOnly, unsupported };
template <>
struct EnumNames<CapabilityLevel> {
  static constexpr std::array<std::string_view, 5> names{"live", "shared", "local", "processOnly", "unsupported"};
};

// How fully each aspect of one harness is covered.
struct CapabilityMatrix {
  // Each aspect starts as unsupported, so a new matrix claims no coverage until a level is set.
  // The explicit initialisers are needed because value-initialising the enum would give `live`.
  CapabilityLevel quota = CapabilityLevel::unsupported;
  CapabilityLevel tokens = CapabilityLevel::unsupported;
  CapabilityLevel sessions = CapabilityLevel::unsupported;
  CapabilityLevel events = CapabilityLevel::unsupported;
  bool operator==(const CapabilityMatrix&) const = default;
};
template <>
struct JsonCodec<CapabilityMatrix> {
  static void encode(JsonWriter& w, const CapabilityMatrix& v);
  static CapabilityMatrix decode(JsonElement e);
};

// Waiting is split in two, for an approval and for input, so code that asks whether a session is
// waiting has to test both values.
enum class SessionStatus { running, waitingApproval, waitingInput, idle, completed, failed, cancelled };
template <>
struct EnumNames<SessionStatus> {
  // Seven names for seven enumerators, ending with cancelled at index 6. Too few names would still
  // compile and leave an empty string at the end; too many would not compile.
  static constexpr std::array<std::string_view, 7> names{"running",   "waitingApproval", "waitingInput", "idle",
                                                         "completed", "failed",          "cancelled"};
};

// `error` is 8 here and 4 in HarnessState; the scoped enums keep the two from being mixed up
// without a cast.
enum class TimelineEventKind { userPrompt, fsRead, fsWrite, bash, git, toolCall, modelResponse, blocked, error };
template <>
struct EnumNames<TimelineEventKind> {
  static constexpr std::array<std::string_view, 9> names{"userPrompt", "fsRead",        "fsWrite", "bash", "git",
                                                         "toolCall",   "modelResponse", "blocked", "error"};
};

// `critical` is 4 here but 3 in ThermalState, so a thermal state needs an explicit mapping to
// become a tone.
enum class StatusTone { neutral, info, success, warning, critical, muted };
template <>
struct EnumNames<StatusTone> {
  static constexpr std::array<std::string_view, 6> names{"neutral", "info", "success", "warning", "critical", "muted"};
};

// `hold` stands beside the two directions, so code that treats everything but input as output
// would miscount it.
enum class TokenFlow { input, output, hold };
template <>
struct EnumNames<TokenFlow> {
  static constexpr std::array<std::string_view, 3> names{"input", "output", "hold"};
};

}  // namespace ravelind
