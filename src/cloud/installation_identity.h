// The computer's installation identifier and the keychain items it lives among.
//
// Items are secret byte values of one service (`kRuntimeServiceName`), addressed by an account
// name: "installation" holds the identifier, "pairing-<hex>" the pairing state of one cloud account.
// On this platform the keychain is the Secret Service when the session offers one, with the
// file-backed `SecretStore` under <data folder>/keychain/<service> as the fallback (see
// `makeConfiguredSecretStore`; RAVELIND_SECRET_STORE chooses); every operation also comes in a form that takes the
// store, so tests and other callers choose where it lives.
//
// Failures: every operation throws `FleetError` `configuration` with the message "Keychain: "
// followed by the store's text for the failure. A missing item is never a failure. The operations
// keep no state and may be called from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret_store.h"

namespace ravelind {

inline constexpr std::string_view kRuntimeServiceName = "com.ravelind.collector.runtime.v1";
inline constexpr std::string_view kInstallationAccount = "installation";

// The store of the runtime service chosen by RAVELIND_SECRET_STORE (default auto).
[[nodiscard]] std::unique_ptr<SecretStore> runtimeSecretStore();

// The bytes of the item `account`, or nothing when there is no such item.
[[nodiscard]] std::optional<std::string> readKeychainItem(std::string_view account);
[[nodiscard]] std::optional<std::string> readKeychainItem(SecretStore& store, std::string_view account);

// Replaces the item's bytes, adding the item when it does not exist yet.
void writeKeychainItem(std::string_view bytes, std::string_view account);
void writeKeychainItem(SecretStore& store, std::string_view bytes, std::string_view account);

// The identifier kept in the item "installation": its text when it holds valid, non-empty UTF-8;
// otherwise a new random UUID in lower case is stored and returned. A missing item is created
// with the store's add-if-absent, so processes starting for the first time at once all return the
// identifier that one of them stored; bytes that are not text are replaced. A failed read never
// creates one, and a failed write returns none.
[[nodiscard]] std::string installationIdentifier();
[[nodiscard]] std::string installationIdentifier(SecretStore& store);

}  // namespace ravelind
