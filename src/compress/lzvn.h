// LZVN, the byte-oriented coder of "bvxn" blocks: its opcode decoder and the encoder used for
// small inputs. Internal to src/compress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ravelind::lzfse {

// Decodes one LZVN payload, which must end with its end-of-stream opcode exactly at `payloadEnd`
// and produce exactly `rawBytes`. Output goes to `out`, which points `produced` bytes past the
// start of the whole stream's output (the reach of matches) and has room for `rawBytes` plus 32
// bytes of scratch. Throws the invalid error on any malformed payload.
void decodeLzvnPayload(const std::uint8_t* payload, const std::uint8_t* payloadEnd, std::uint8_t* out,
                       std::size_t produced, std::size_t rawBytes);

// Appends the LZVN payload for `input` (8 bytes or more), end-of-stream opcode included, to `out`.
void encodeLzvnPayload(const std::uint8_t* input, std::size_t size, std::vector<std::uint8_t>& out);

}  // namespace ravelind::lzfse
