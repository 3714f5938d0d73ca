#include "ingest/codex_login.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <simdjson.h>

#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// A login file is a few kilobytes of tokens.
constexpr std::size_t kLargestLoginFile = 1024 * 1024;

// Overwrites a buffer that held the login's tokens before it is freed.
template <typename Buffer>
struct Wipe {
  Buffer& buffer;
  ~Wipe() { OPENSSL_cleanse(buffer.data(), buffer.size()); }
};

}  // namespace

std::string codexAccountID(std::string_view accountID) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(accountID.data(), accountID.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "openai:";
  id.reserve(id.size() + length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    id += kHex[digest[i] >> 4];
    id += kHex[digest[i] & 0xF];
  }
  return id;
}

std::optional<std::string> readCodexLoginAccount(const std::filesystem::path& file) {
  std::optional<std::string> bytes = readSideFile(file, kLargestLoginFile);
  if (!bytes) return std::nullopt;
  Wipe<std::string> wipeBytes{*bytes};
  simdjson::padded_string padded(*bytes);
  Wipe<simdjson::padded_string> wipePadded{padded};
  // On demand, only the strings asked for are unescaped into the parser's buffers: the tokens
  // are skipped over where they lie.
  simdjson::ondemand::parser parser;
  simdjson::ondemand::document document;
  if (parser.iterate(padded).get(document) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object root;
  if (document.get_object().get(root) != simdjson::SUCCESS) return std::nullopt;
  simdjson::ondemand::object tokens;
  if (root.find_field_unordered("tokens").get_object().get(tokens) != simdjson::SUCCESS) return std::nullopt;
  std::string_view accountID;
  if (tokens.find_field_unordered("account_id").get_string().get(accountID) != simdjson::SUCCESS) return std::nullopt;
  if (accountID.empty()) return std::nullopt;
  return codexAccountID(accountID);
}

}  // namespace ravelind
