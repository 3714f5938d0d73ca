#include "compress/mirror_payload.h"

#include <exception>

#include "compress/lzfse.h"

namespace ravelind {

std::string encodeMirrorPayload(std::string_view mirrorJson) {
  return encodeMirrorPayloadWith(mirrorJson, [](std::string_view json) {
    // Only a stream that beats the JSON by more than the marker is of any use, so the encoder
    // may give up as soon as its output grows past that.
    LzfseEncodeOptions options;
    options.maxOutputBytes = json.size() - kCompressedMirrorMarker.size() - 1;
    return lzfseEncode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()}, options);
  });
}

std::string encodeMirrorPayloadWith(std::string_view mirrorJson, const MirrorCompressor& compress) {
  if (mirrorJson.size() <= kMirrorCompressionThreshold) return std::string(mirrorJson);
  std::vector<std::uint8_t> stream;
  try {
    stream = compress(mirrorJson);
  } catch (const std::exception&) {
    return std::string(mirrorJson);  // a failed compression is not the caller's problem
  }
  if (kCompressedMirrorMarker.size() + stream.size() >= mirrorJson.size()) return std::string(mirrorJson);
  std::string payload;
  payload.reserve(kCompressedMirrorMarker.size() + stream.size());
  payload.append(kCompressedMirrorMarker);
  payload.append(reinterpret_cast<const char*>(stream.data()), stream.size());
  return payload;
}

}  // namespace ravelind
