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
// replaced atomically, and added by linking a complete temporary file to the item's name. Item names are encoded into
// file names that cannot leave the folder: bytes other than letters, digits, '-' and '_' become "%XX", and the empty
// name becomes "%". The store keeps no state besides the folder name, so several instances over one folder may be used
// from any thread.
[[nodiscard]] std::unique_ptr<SecretStore> makeFileSecretStore(std::filesystem::path folder);

// The Secret Service of the user's session bus (GNOME Keyring, KWallet) over libsecret, or nothing
// when the bus offers none this process can use without asking the user: no session bus, no owner
// of the service's name, or a default collection that is missing or locked (unlocking would need a
// prompt that a command-line process cannot show). Whether one is usable is found out once per
// process. Items are stored in the default collection under the attributes "service" and
// "account". `add` serialises with the other adders through a lock file in `lockFolder` (created
// 0700 when missing), since the Secret Service has no add-if-absent of its own.
[[nodiscard]] std::unique_ptr<SecretStore> connectSecretService(std::string service, std::filesystem::path lockFolder);

// The content of the file store's item file that stands for an item kept in the Secret Service.
// It holds no secret; it tells a process without the Secret Service that the item exists there.
inline constexpr std::string_view kSecretServiceMarker = "ravelind: kept in the Secret Service\n";

// The file store in `folder` together with `secretService` (null when unavailable), so that an
// item is never lost or forked between the two:
// - with the Secret Service, items live there and the folder keeps a marker file per item; an
//   item found only as a file (written without the Secret Service) is moved into the service on
//   its first read, add or write, and its file replaced by the marker once the service gives the
//   bytes back;
// - without it, items live in the folder, and an item whose file is a marker fails with a clear
//   error on every operation instead of being read as a secret or replaced by a second value.
// Every change, and every move, holds an exclusive lock on "<folder>/.lock", so adds from several
// processes, with or without the Secret Service, still have exactly one winner.
[[nodiscard]] std::unique_ptr<SecretStore> makeFallbackSecretStore(std::filesystem::path folder,
                                                                   std::unique_ptr<SecretStore> secretService);

// The store chosen by `setting` (the value of RAVELIND_SECRET_STORE): "" or "auto" the fallback
// store with the Secret Service when it is usable, "file" the fallback store without it,
// "secret-service" the fallback store with it, failing when it is not usable. Throws `Error` for
// any other value.
[[nodiscard]] std::unique_ptr<SecretStore> makeConfiguredSecretStore(std::string_view setting, std::string service,
                                                                     std::filesystem::path folder);

// The file name an item is stored under (exposed for tests).
[[nodiscard]] std::string secretItemFileName(std::string_view item);

}  // namespace ravelind
