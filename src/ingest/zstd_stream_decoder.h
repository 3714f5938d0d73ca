// In-process decompression of a zstd file as a stream, standing in for `zstd -d -c -- <file>`.
//
// Every frame of the file is decoded in order (skippable frames are passed over) and the output is
// handed to a sink in pieces of at most `outputChunk` bytes, so a large file is never held whole.
// The decoding fails, as the program's non-zero exit would, when the file cannot be opened or
// read, is empty, holds bytes that are not zstd data, or ends inside a frame. The sink may already
// have received output when a failure is found; callers keep what they built only on success.
//
// Owns its decompression context and buffers; one decoding at a time, not thread-safe. Frames
// are held to libzstd's default window limit (128 MiB), as the program does without "--long".
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

struct ZSTD_DCtx_s;

namespace ravelind {

class ZstdStreamDecoder {
 public:
  static constexpr const char* kErrorDomain = "Zstandard";

  // padding: bytes after every piece that the sink may read (their values are unspecified).
  ZstdStreamDecoder(std::size_t outputChunk, std::size_t padding);
  ~ZstdStreamDecoder();
  ZstdStreamDecoder(const ZstdStreamDecoder&) = delete;
  ZstdStreamDecoder& operator=(const ZstdStreamDecoder&) = delete;

  // Throws the file system's Error when reading fails and an Error in kErrorDomain when the data
  // is not complete zstd data; whatever the sink throws passes through.
  void decodeFile(const std::filesystem::path& path, const std::function<void(std::string_view)>& sink);

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx_s* context) const;
  };
  std::unique_ptr<ZSTD_DCtx_s, ContextDeleter> context_;
  std::size_t inputSize_;
  std::size_t outputChunk_;
  std::unique_ptr<char[]> input_;
  std::unique_ptr<char[]> output_;
};

}  // namespace ravelind
