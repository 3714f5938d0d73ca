/*
 * Feeds a file through one reusable libzstd context, block by block, and passes each decoded piece
 * to the caller's sink. The outer loop reads at a growing offset; the inner loop empties the
 * context before the next block overwrites input_. After the last block, libzstd's latest return
 * value decides whether the data counts as complete.
 */
#include "ingest/zstd_stream_decoder.h"

#include <new>
#include <string>

#include <zstd.h>
#include <zstd_errors.h>

#include "platform/error.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

[[noreturn]] void failDecoding(const std::filesystem::path& path, std::int64_t code, std::string_view what) {
  throw Error(ZstdStreamDecoder::kErrorDomain, code, std::string(what) + " (" + path.string() + ")");
}

}  // namespace

void ZstdStreamDecoder::ContextDeleter::operator()(ZSTD_DCtx* context) const { ZSTD_freeDCtx(context); }

// input_ is sized from inputSize_, so the class must keep declaring inputSize_ first.
ZstdStreamDecoder::ZstdStreamDecoder(std::size_t outputChunk, std::size_t padding)
    : context_(ZSTD_createDCtx()),
      inputSize_(ZSTD_DStreamInSize()),
      outputChunk_(outputChunk),
      input_(new char[inputSize_]),
      output_(new char[outputChunk + padding]()) {
  if (!context_) throw std::bad_alloc();
}

ZstdStreamDecoder::~ZstdStreamDecoder() = default;

void ZstdStreamDecoder::decodeFile(const std::filesystem::path& path,
                                   const std::function<void(std::string_view)>& sink) {
  ZSTD_DCtx* context = context_.get();
  // A call that threw may have left the context in mid-frame; the reset drops that state but keeps
  // the parameters.
  ZSTD_DCtx_reset(context, ZSTD_reset_session_only);
  ReadOnlyFile file(path);

  std::uint64_t offset = 0;
  // What the latest call still expects: 0 exactly when the data so far ends on a frame boundary.
  std::size_t expecting = 0;
  for (;;) {
    std::size_t got = file.readAt(offset, input_.get(), inputSize_);
    if (got == 0) break;
    offset += got;
    ZSTD_inBuffer input{input_.get(), got, 0};
    for (;;) {
      // The size excludes the padding, so libzstd never writes there.
      ZSTD_outBuffer output{output_.get(), outputChunk_, 0};
      expecting = ZSTD_decompressStream(context, &output, &input);
      if (ZSTD_isError(expecting)) failDecoding(path, ZSTD_getErrorCode(expecting), ZSTD_getErrorName(expecting));
      // The next pass overwrites output_, so the sink must copy what it keeps.
      if (output.pos > 0) sink(std::string_view(output_.get(), output.pos));
      // A full output buffer may leave decoded bytes inside the context: drain them first.
      if (input.pos == input.size && output.pos < output.size) break;
    }
  }
  // With no input, expecting is still 0 and the next check would pass.
  if (offset == 0) failDecoding(path, ZSTD_error_srcSize_wrong, "Empty compressed file");
  if (expecting != 0) failDecoding(path, ZSTD_error_srcSize_wrong, "Compressed data ends inside a frame");
}

}  // namespace ravelind
