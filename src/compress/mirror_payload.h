// The payload the publisher seals for a phone: the mirror JSON itself, or for a large mirror the
// marker "RVM" 0x02 followed by the JSON's LZFSE stream, whichever the rule below picks.
//
// Rule: JSON of at most kMirrorCompressionThreshold bytes goes out as it is. Larger JSON is
// compressed, and the compressed form is used only when marker + stream is shorter than the JSON;
// a compression failure is not reported, the JSON goes out instead. JSON always begins with "{",
// so the phone tells the two forms apart by the first byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ravelind {

inline constexpr std::size_t kMirrorCompressionThreshold = 65536;
inline constexpr std::string_view kCompressedMirrorMarker{"RVM\x02", 4};

// `mirrorJson`: the already-encoded mirror JSON. Fails only with std::bad_alloc.
[[nodiscard]] std::string encodeMirrorPayload(std::string_view mirrorJson);

// The same rule with the compression step supplied by the caller, which may throw to report a
// failure. encodeMirrorPayload passes LZFSE.
using MirrorCompressor = std::function<std::vector<std::uint8_t>(std::string_view json)>;
[[nodiscard]] std::string encodeMirrorPayloadWith(std::string_view mirrorJson, const MirrorCompressor& compress);

}  // namespace ravelind
