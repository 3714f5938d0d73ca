/*
 * Names the field kinds and turns an attachment into the bytes to store. Bytes already in memory
 * are size-checked and copied; a named file is read through one open descriptor into a growing
 * buffer, with the size limit enforced on what was actually read.
 */
#include "cloud/record_store.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cloud/record_store_error.h"
#include "platform/read_only_file.h"

namespace ravelind {

std::string_view fieldKindName(FieldKind kind) {
  switch (kind) {
    case FieldKind::string:
      return "string";
    case FieldKind::bytes:
      return "bytes";
    case FieldKind::date:
      return "date";
    case FieldKind::attachment:
      return "attachment";
  }
  return "unknown";
}

RecordBytes attachmentBytes(const FileAttachment& attachment, std::string_view recordName, std::string_view field) {
  auto tooLarge = [&] {
    return recordStoreError(RecordStoreErrorCode::limitExceeded, "The attachment \"" + std::string(field) +
                                                                     "\" of record \"" + std::string(recordName) +
                                                                     "\" is larger than 50 MiB.");
  };
  if (const RecordBytes* bytes = attachment.bytes()) {
    if (bytes->size() > kMaxAttachmentBytes) throw tooLarge();
    return *bytes;
  }
  // Not null here: the attachment holds either bytes or a path, and bytes were ruled out above.
  const std::filesystem::path& file = *attachment.file();
  std::optional<ReadOnlyFile> input;
  try {
    input.emplace(file);
  } catch (const Error& error) {
    // Only "no such file" from the system becomes a store error; other failures pass on unchanged.
    if (error.code() != ENOENT || error.domain() != std::system_category().name()) throw;
    throw recordStoreError(RecordStoreErrorCode::assetFileNotFound,
                           "The attachment \"" + std::string(field) + "\" of record \"" + std::string(recordName) +
                               "\" names a file that does not exist: " + file.string());
  }
  // The size is only a hint for the buffer: the file is read to its end, and a file that grows
  // past the limit meanwhile is refused all the same.
  std::uint64_t expected = input->size();
  if (expected > kMaxAttachmentBytes) throw tooLarge();
  // The spare byte leaves room for the read that finds the end: a 100-byte file fills 100 of 101,
  // and the next read returns 0 without growing the buffer.
  RecordBytes bytes(static_cast<std::size_t>(expected) + 1);
  std::uint64_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      if (filled > kMaxAttachmentBytes) throw tooLarge();
      // Doubling stops at one byte over the limit, so filling that last byte proves the file too
      // large.
      bytes.resize(std::min<std::uint64_t>(bytes.size() * 2, kMaxAttachmentBytes + 1));
    }
    std::size_t count = input->readAt(filled, reinterpret_cast<char*>(bytes.data() + filled), bytes.size() - filled);
    if (count == 0) break;
    filled += count;
  }
  bytes.resize(static_cast<std::size_t>(filled));
  return bytes;
}

}  // namespace ravelind
