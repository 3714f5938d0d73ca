#include "cloud/installation_identity.h"

#include <cstdlib>

#include <simdjson.h>

#include "cloud/crypto_random.h"
#include "model/fleet_error.h"
#include "platform/paths.h"

namespace ravelind {
namespace {

[[noreturn]] void throwKeychainError(const Error& failure) {
  throw FleetError::configuration("Keychain: " + failure.description());
}

}  // namespace

std::unique_ptr<SecretStore> runtimeSecretStore() {
  try {
    const char* setting = std::getenv("RAVELIND_SECRET_STORE");
    return makeConfiguredSecretStore(setting != nullptr ? setting : "", std::string(kRuntimeServiceName),
                                     paths::dataDirectory() / "keychain" / std::string(kRuntimeServiceName));
  } catch (const FleetError&) {
    throw;
  } catch (const Error& failure) {
    throwKeychainError(failure);  // no home folder to keep the store in, or a bad setting
  }
}

namespace {

// Runs one store operation, reporting the store's failures as keychain failures.
template <class Operation>
auto keychainCall(Operation operation) -> decltype(operation()) {
  try {
    return operation();
  } catch (const FleetError&) {
    throw;
  } catch (const Error& failure) {
    throwKeychainError(failure);
  }
}

}  // namespace

std::optional<std::string> readKeychainItem(SecretStore& store, std::string_view account) {
  return keychainCall([&] { return store.read(account); });
}

void writeKeychainItem(SecretStore& store, std::string_view bytes, std::string_view account) {
  keychainCall([&] { store.write(account, bytes); });
}

std::string installationIdentifier(SecretStore& store) {
  // An empty item would make every computer's records share the id "", so it is replaced like
  // bytes that are not text.
  auto usable = [](const std::optional<std::string>& bytes) {
    return bytes && !bytes->empty() && simdjson::validate_utf8(bytes->data(), bytes->size());
  };
  std::optional<std::string> stored = readKeychainItem(store, kInstallationAccount);
  if (usable(stored)) return *stored;
  std::string identifier = randomUUID();
  if (!stored) {
    // Two first runs at once (the tray app and a command) must end with one identifier: only one
    // add can succeed, and the others take what it stored.
    if (keychainCall([&] { return store.add(kInstallationAccount, identifier); })) return identifier;
    stored = readKeychainItem(store, kInstallationAccount);
    if (usable(stored)) return *stored;
  }
  writeKeychainItem(store, identifier, kInstallationAccount);
  return identifier;
}

std::optional<std::string> readKeychainItem(std::string_view account) {
  return readKeychainItem(*runtimeSecretStore(), account);
}

void writeKeychainItem(std::string_view bytes, std::string_view account) {
  writeKeychainItem(*runtimeSecretStore(), bytes, account);
}

std::string installationIdentifier() { return installationIdentifier(*runtimeSecretStore()); }

}  // namespace ravelind
