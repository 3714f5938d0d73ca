// Folder archives, read back with libarchive's own ZIP reader.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <locale.h>

#include <map>

#include "platform/archive.h"
#include "platform/error.h"
#include "platform/transfer_files.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

struct ZipEntry {
  fs::file_type type = fs::file_type::none;
  std::string data;  // file contents, or the target of a link
};

// Every entry of a ZIP file by name, as libarchive reads it.
std::map<std::string, ZipEntry> listZip(const fs::path& file) {
  // Names are UTF-8; libarchive converts them to the thread's locale, so read in a UTF-8 one.
  locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  EXPECT_NE(utf8, static_cast<locale_t>(nullptr));
  locale_t previous = ::uselocale(utf8);
  std::map<std::string, ZipEntry> entries;
  archive* reader = archive_read_new();
  archive_read_support_format_zip(reader);
  EXPECT_EQ(archive_read_open_filename(reader, file.c_str(), 10240), ARCHIVE_OK) << archive_error_string(reader);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader, &entry) == ARCHIVE_OK) {
    ZipEntry item;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        item.type = fs::file_type::directory;
        break;
      case AE_IFLNK:
        item.type = fs::file_type::symlink;
        item.data = archive_entry_symlink(entry);
        break;
      case AE_IFREG:
        item.type = fs::file_type::regular;
        break;
      default:
        item.type = fs::file_type::unknown;
    }
    char buffer[8192];
    for (la_ssize_t n; (n = archive_read_data(reader, buffer, sizeof buffer)) > 0;)
      item.data.append(buffer, static_cast<std::size_t>(n));
    entries[archive_entry_pathname(entry)] = item;
  }
  archive_read_free(reader);
  ::uselocale(previous);
  ::freelocale(utf8);
  return entries;
}

TEST(FolderZip, HoldsTheFolderItselfAsTopEntryWithEverythingBelowIt) {
  TempDir temp;
  fs::path folder = temp.path() / "café";
  std::string large;
  for (int i = 0; large.size() < 300'000; ++i)
    large += "line " + std::to_string(i * 7919 % 1000003) + "\n";  // several read chunks
  writeFile(folder / "session.jsonl.zstd", large);
  writeFile(folder / "sub" / "notes.txt", "a");
  fs::create_directories(folder / "empty");
  writeFile(temp.path() / "outside.txt", "secret");
  fs::create_symlink(temp.path() / "outside.txt", folder / "link");

  fs::path zip = temp.path() / "backup.zip";
  writeFolderZip(folder, zip);

  auto entries = listZip(zip);
  std::map<std::string, fs::file_type> types;
  for (const auto& [name, entry] : entries) types[name] = entry.type;
  EXPECT_EQ(types, (std::map<std::string, fs::file_type>{{"café/", fs::file_type::directory},
                                                         {"café/empty/", fs::file_type::directory},
                                                         {"café/link", fs::file_type::symlink},
                                                         {"café/session.jsonl.zstd", fs::file_type::regular},
                                                         {"café/sub/", fs::file_type::directory},
                                                         {"café/sub/notes.txt", fs::file_type::regular}}));
  EXPECT_TRUE(entries["café/session.jsonl.zstd"].data == large) << "the large file differs after the round trip";
  EXPECT_EQ(entries["café/sub/notes.txt"].data, "a");
  // The link is kept as a link: what it points at outside the folder is not copied in.
  EXPECT_EQ(entries["café/link"].data, (temp.path() / "outside.txt").string());
  EXPECT_EQ(fs::status(zip).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // The first local header flags its name as UTF-8 (bit 11), so unzip tools show "café", not mojibake.
  std::string bytes = readFile(zip);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("PK\x03\x04", 4));
  EXPECT_TRUE(static_cast<unsigned char>(bytes[7]) & 0x08) << "general purpose flags: UTF-8 bit missing";
}

TEST(FolderZip, ArchiveWrittenInsideTheFolderLeavesItselfOut) {
  TempDir temp;
  writeFile(temp.path() / "abc" / "session.jsonl.zstd", "x");
  writeFolderZip(temp.path() / "abc", temp.path() / "abc" / "abc.zip");
  auto entries = listZip(temp.path() / "abc" / "abc.zip");
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count("abc/abc.zip"), 0u);
}

TEST(FolderZip, NeverReplacesAFileAndLeavesNothingOnFailure) {
  TempDir temp;
  writeFile(temp.path() / "abc" / "session.jsonl.zstd", "x");
  fs::path taken = temp.path() / "taken.zip";
  writeFile(taken, "precious");
  try {
    writeFolderZip(temp.path() / "abc", taken);
    ADD_FAILURE() << "an existing archive was replaced";
  } catch (const Error& error) {
    EXPECT_EQ(error.code(), EEXIST);
  }
  EXPECT_EQ(readFile(taken), "precious");

  fs::path missing = temp.path() / "missing.zip";
  EXPECT_THROW(writeFolderZip(temp.path() / "no-such-folder", missing), Error);
  EXPECT_FALSE(fs::exists(missing));
  writeFile(temp.path() / "plain", "x");
  EXPECT_THROW(writeFolderZip(temp.path() / "plain", missing), Error);
  EXPECT_FALSE(fs::exists(missing));
}

TEST(FolderZip, FromADescriptorArchivesTheFolderItHoldsWhateverItsPathNamesNow) {
  TempDir temp;
  fs::path folder = temp.path() / "abc";
  writeFile(folder / "session.jsonl.zstd", "inside");
  writeFile(temp.path() / "outside" / "session.jsonl.zstd", "outside");
  FileDescriptor held = openFolder(folder);
  // Another process moves the folder away and puts a link to another folder in its place.
  fs::rename(folder, temp.path() / "moved");
  fs::create_directory_symlink(temp.path() / "outside", folder);

  fs::path zip = temp.path() / "backup.zip";
  writeFolderZip(held, "abc", zip);
  auto entries = listZip(zip);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries["abc/"].type, fs::file_type::directory);
  EXPECT_EQ(entries["abc/session.jsonl.zstd"].data, "inside");

  // By path, the link in the folder's place is refused rather than followed.
  EXPECT_THROW(writeFolderZip(folder, temp.path() / "by-path.zip"), Error);
  EXPECT_FALSE(fs::exists(temp.path() / "by-path.zip"));
}

}  // namespace
}  // namespace ravelind
