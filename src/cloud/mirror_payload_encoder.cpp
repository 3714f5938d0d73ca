#include "cloud/mirror_payload_encoder.h"

#include <chrono>
#include <exception>
#include <new>
#include <span>
#include <string_view>

#include "cloud/crypto_digest.h"
#include "compress/lzfse.h"

namespace ravelind {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::span<const std::uint8_t> bytesOf(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether a part may end at this seam: decided by the 32 bytes before it, so that the same content
// gives the same cuts wherever it stands in the document. About one seam in eight qualifies.
bool isCutPoint(std::string_view text) {
  std::string_view tail = text.substr(text.size() < 32 ? 0 : text.size() - 32);
  std::uint32_t hash = 2166136261u;  // FNV-1a
  for (char c : tail) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return (hash >> 13 & 7) == 0;
}

constexpr std::string_view kEndOfStream{"bvx$", 4};

std::shared_ptr<const std::string> shared(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The mirror as plain JSON pieces: for a document whose compression did not pay.
MirrorPayload plainPayload(const DeviceMirror& mirror) {
  MirrorPayload payload;
  encodeMirrorInPieces(mirror, MirrorPayloadEncoder::kMaxPartBytes, [&](std::string& text, bool) {
    payload.size += text.size();
    payload.pieces.push_back(shared(std::move(text)));
    text.clear();
  });
  return payload;
}

struct CompressionFailed {};

}  // namespace

MirrorPayloadEncoder::MirrorPayloadEncoder(MirrorCompressor compress) : compress_(std::move(compress)) {}

MirrorPayload MirrorPayloadEncoder::encode(const DeviceMirror& mirror) {
  const Clock::time_point started = Clock::now();
  statistics_ = {};
  Remembered remembered;
  MirrorPayload payload;
  payload.pieces.push_back(shared(std::string(kCompressedMirrorMarker)));
  payload.size = kCompressedMirrorMarker.size();
  std::string plain;  // the whole JSON, while it is still one part

  auto compressPart = [&](std::string_view part) {
    Clock::time_point start = Clock::now();
    std::string digest = [&] {
      auto bytes = sha256(bytesOf(part));
      return std::string(bytes.begin(), bytes.end());
    }();
    statistics_.digestSeconds += since(start);
    std::shared_ptr<const std::string> blocks;
    if (auto found = remembered_.find(digest); found != remembered_.end()) {
      blocks = found->second;
      ++statistics_.reusedParts;
    } else {
      start = Clock::now();
      std::vector<std::uint8_t>& stream = stream_;
      try {
        if (compress_) {
          stream = compress_(part);
        } else {
          lzfseEncodeInto(bytesOf(part), stream);
        }
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        throw CompressionFailed{};
      }
      statistics_.compressSeconds += since(start);
      if (stream.size() < kEndOfStream.size()) throw CompressionFailed{};
      // Every stream ends with the end marker; the joined stream gets one at its very end.
      blocks = shared(std::string(reinterpret_cast<const char*>(stream.data()), stream.size() - kEndOfStream.size()));
    }
    ++statistics_.parts;
    payload.size += blocks->size();
    payload.pieces.push_back(blocks);
    remembered.emplace(std::move(digest), std::move(blocks));
  };

  try {
    encodeMirrorInPieces(mirror, kMinPartBytes, [&](std::string& text, bool last) {
      if (!last && text.size() < kMaxPartBytes && !isCutPoint(text)) return;
      statistics_.jsonBytes += text.size();
      if (last && statistics_.parts == 0 && text.size() <= kMirrorCompressionThreshold) {
        plain = std::move(text);  // small enough to go out as it is
        text.clear();
        return;
      }
      compressPart(text);
      if (last && statistics_.parts == 1) plain = std::move(text);  // kept in case compression does not pay
      text.clear();
    });
  } catch (const CompressionFailed&) {
    statistics_ = {};
    MirrorPayload fallback = plainPayload(mirror);
    statistics_.jsonBytes = fallback.size;
    statistics_.totalSeconds = since(started);
    return fallback;
  }

  const bool pays = statistics_.parts > 0 && payload.size + kEndOfStream.size() < statistics_.jsonBytes;
  remembered_ = std::move(remembered);
  statistics_.totalSeconds = since(started);
  if (pays) {
    payload.pieces.push_back(shared(std::string(kEndOfStream)));
    payload.size += kEndOfStream.size();
    payload.compressed = true;
    return payload;
  }
  if (!plain.empty()) {
    const std::size_t size = plain.size();
    return {{shared(std::move(plain))}, size, false};
  }
  statistics_.parts = statistics_.reusedParts = 0;
  MirrorPayload fallback = plainPayload(mirror);
  statistics_.totalSeconds = since(started);
  return fallback;
}

}  // namespace ravelind
