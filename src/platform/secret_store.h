// A small per-user store of secret byte values, addressed by item name within one service.
//
// It stands in for the keychain's generic-password items: read one item, replace or add one item.
// A missing item is an ordinary result (`std::nullopt`), never a failure. Every failure of the store
// itself is thrown as an `Error` whose description is the system's text for it (with the item or
// folder it concerns); callers that report store failures in their own words use that text.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ravelind {

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The bytes stored under `item`, or nothing when there is no such item. Throws on failure.
  [[nodiscard]] virtual std::optional<std::string> read(std::string_view item) = 0;
  // Replaces the bytes of `item`, adding the item when it does not exist. Throws on failure; the
  // previous value is then kept.
  virtual void write(std::string_view item, std::string_view bytes) = 0;
  // Adds `item` with `bytes` only when there is no such item, in one step across threads and
  // processes: of several callers adding the same item at once exactly one succeeds, and every
  // reader sees either no item or the complete bytes. Returns false, changing nothing, when the
  // item exists. Throws on failure; no item is then added.
  [[nodiscard]] virtual bool add(std::string_view item, std::string_view bytes) = 0;
};

// One file per item in `folder` (normally <data folder>/keychain/<service>). The folder and its
// missing parents are created with permissions 0700 on the first write; item files are 0600,
// replaced atomically, and added by linking a complete temporary file to the item's name. Item names are encoded into file names that cannot leave the folder: bytes
// other than letters, digits, '-' and '_' become "%XX", and the empty name becomes "%". The store
// keeps no state besides the folder name, so several instances over one folder may be used from
// any thread.
[[nodiscard]] std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path folder);

// The file name an item is stored under (exposed for tests).
[[nodiscard]] std::string secretItemFileName(std::string_view item);

}  // namespace ravelind
