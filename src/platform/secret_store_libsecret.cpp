/*
 * Keeps items in the desktop's Secret Service through libsecret's synchronous calls.
 * connectSecretService first probes, once per process, whether the service can be used without a
 * prompt, and returns a store only then. The store finds an item by its service and account
 * attributes under one schema. GLib objects and errors are released by hand here, so each early
 * return has to free what it holds.
 */
#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/secret_store.h"
#include "platform/secret_store_lock.h"

namespace ravelind {

namespace {

const SecretSchema* schema() {
  // With SECRET_SCHEMA_NONE libsecret matches the schema's name as well as the attributes, so
  // changing the name or an attribute key would hide items already stored. The null entry ends the
  // attribute list.
  static const SecretSchema kSchema = {
      "com.ravelind.collector.Secret",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

// Takes ownership of the error: message and code are copied out before it is freed, and the caller
// must not use it afterwards. A null error gives code 0 and a general text.
Error secretServiceError(GError* error, const std::string& context) {
  std::string text = context + ": " + (error != nullptr ? error->message : "unknown failure");
  std::int64_t code = error != nullptr ? error->code : 0;
  if (error != nullptr) g_error_free(error);
  return Error("secret-service", code, text);
}

// Answers without D-Bus activation, which could start a keyring daemon that then asks for a
// password, and without waiting longer than a couple of seconds for a bus that does not answer.
bool findUsableService() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  // The question goes to the bus itself, which answers from its own list of names, so the keyring
  // is not contacted. The 2000 is this call's timeout in milliseconds.
  GVariant* reply =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  // Must come before secret_service_get_sync, which could otherwise start the service through
  // activation.
  if (!owned) return false;

  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  // A missing default collection gives null without an error, so the result is tested and the
  // error freed only if set.
  if (collection == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  bool unlocked = !secret_collection_get_locked(collection);
  g_object_unref(collection);
  return unlocked;
}

bool serviceUsable() {
  // A static local is initialised once even when several threads arrive together. A keyring
  // unlocked or started later is not noticed until the process restarts.
  static const bool kUsable = findUsableService();
  return kUsable;
}

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore(std::string service, std::filesystem::path lockFolder)
      : service_(std::move(service)), lockFolder_(std::move(lockFolder)) {}

  std::optional<std::string> read(std::string_view item) override {
    // libsecret needs a null-terminated string, which a string_view does not promise.
    std::string account(item);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                            "account", account.c_str(), nullptr);
    // The error is checked first, because null without an error is how libsecret reports a missing
    // item.
    if (error != nullptr) throw secretServiceError(error, "read secret item " + account);
    if (value == nullptr) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    // Built with the length, so zero bytes inside the secret survive, and copied before the value
    // is released.
    std::string result(bytes, length);
    secret_value_unref(value);
    return result;
  }

  void write(std::string_view item, std::string_view bytes) override {
    std::string account(item);
    // The label is what keyring programs display; lookups go by the attributes.
    std::string label = service_ + " " + account;
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
    GError* error = nullptr;
    // Storing under the same attributes replaces the item in place.
    gboolean stored =
        secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                          "service", service_.c_str(), "account", account.c_str(), nullptr);
    secret_value_unref(value);
    if (!stored) throw secretServiceError(error, "write secret item " + account);
  }

  bool add(std::string_view item, std::string_view bytes) override {
    // The lock turns the read and the write into one step among adders using the same lock folder.
    // A plain write does not take it, and a caller already holding it must not call add.
    FileLock lock = lockSecretStore(lockFolder_);
    if (read(item)) return false;
    write(item, bytes);
    return true;
  }

 private:
  std::string service_;
  std::filesystem::path lockFolder_;
};

}  // namespace

std::unique_ptr<SecretStore> connectSecretService(std::string service, std::filesystem::path lockFolder) {
  if (!serviceUsable()) return nullptr;
  return std::make_unique<SecretServiceStore>(std::move(service), std::move(lockFolder));
}

}  // namespace ravelind
