// A generated stand-in for a large device mirror JSON (sessions, timelines and usage samples with
// ids, dates and numbers, keys sorted), for measuring the codec before real mirrors exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ravelind::bench {

// About `targetBytes` of JSON (a little more: whole records); the same seed gives the same text.
std::string makeMirrorLikeJson(std::size_t targetBytes, std::uint32_t seed = 1);

}  // namespace ravelind::bench
