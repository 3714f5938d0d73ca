/*
 * Joins the file store and an optional Secret Service store into one, and picks that pair from the
 * configured setting. With a service, its value wins, and the item's file is either a marker or a
 * secret still waiting to be moved. Without one, the file is the item, and a marker means the
 * operation must fail. Changes run under the folder's lock, and the helpers markKept and
 * moveIntoService rely on their caller holding it.
 */
#include <string>
#include <utility>

#include "platform/error.h"
#include "platform/secret_store.h"
#include "platform/secret_store_lock.h"

namespace ravelind {
namespace {

class FallbackSecretStore final : public SecretStore {
 public:
  FallbackSecretStore(std::filesystem::path folder, std::unique_ptr<SecretStore> service)
      : folder_(std::move(folder)), files_(makeFileSecretStore(folder_)), service_(std::move(service)) {}

  std::optional<std::string> read(std::string_view item) override {
    if (!service_) {
      std::optional<std::string> bytes = files_->read(item);
      // An empty optional never equals the marker, so a missing item passes through as nothing.
      if (bytes == kSecretServiceMarker) throw keptElsewhere(item);
      return bytes;
    }
    if (std::optional<std::string> bytes = service_->read(item)) {
      // Without its marker a later process without the Secret Service would take the item for
      // missing and make a second one.
      if (files_->read(item) != kSecretServiceMarker) {
        FileLock lock = lockSecretStore(folder_);
        markKept(item);
      }
      return bytes;
    }
    std::optional<std::string> file = files_->read(item);
    if (!file || file == kSecretServiceMarker) return std::nullopt;  // removed from the service
    FileLock lock = lockSecretStore(folder_);
    // The file was read before the lock was held, so moveIntoService reads it again instead of
    // using the copy above.
    return moveIntoService(item);
  }

  void write(std::string_view item, std::string_view bytes) override {
    FileLock lock = lockSecretStore(folder_);
    if (!service_) {
      if (files_->read(item) == kSecretServiceMarker) throw keptElsewhere(item);
      files_->write(item, bytes);
      return;
    }
    // The service comes first: if it fails, the file is untouched. If the process stops before the
    // marker is written, the next read finds the service's value and repairs the file.
    service_->write(item, bytes);
    markKept(item);
  }

  bool add(std::string_view item, std::string_view bytes) override {
    FileLock lock = lockSecretStore(folder_);
    std::optional<std::string> file = files_->read(item);
    if (!service_) {
      if (file == kSecretServiceMarker) throw keptElsewhere(item);
      if (file) return false;
      return files_->add(item, bytes);
    }
    if (service_->read(item)) {
      // An earlier change may have stopped between the service and the marker, so the marker is
      // made good here too.
      markKept(item);
      return false;
    }
    // A secret written without the service counts as existing: it is moved, and the new bytes are
    // dropped.
    if (file && file != kSecretServiceMarker) {
      (void)moveIntoService(item);
      return false;
    }
    // Not service_->add: the service store made below locks this same folder, and a second lock in
    // one thread would wait forever. The lock already held makes the check and this write one
    // step.
    service_->write(item, bytes);
    markKept(item);
    return true;
  }

 private:
  Error keptElsewhere(std::string_view item) const {
    return Error("secret-store", 0,
                 "the secret item " + std::string(item) +
                     " is kept in the Secret Service, which this session cannot reach (" +
                     (folder_ / secretItemFileName(item)).string() + " marks it)");
  }

  void markKept(std::string_view item) {
    if (files_->read(item) != kSecretServiceMarker) files_->write(item, kSecretServiceMarker);
  }

  // Called under the lock. The file is replaced by the marker only once the service hands the
  // same bytes back, so a failure at any step leaves the secret where it was.
  std::optional<std::string> moveIntoService(std::string_view item) {
    std::optional<std::string> bytes = files_->read(item);
    // Another process may have moved or removed the item while this one waited for the lock, so
    // the service has the last word.
    if (!bytes || bytes == kSecretServiceMarker) return service_->read(item);
    service_->write(item, *bytes);
    if (service_->read(item) != bytes) {
      throw Error("secret-store", 0,
                  "the secret item " + std::string(item) +
                      " could not be moved into the Secret Service: it gave back other bytes");
    }
    files_->write(item, kSecretServiceMarker);
    return bytes;
  }

  std::filesystem::path folder_;
  std::unique_ptr<SecretStore> files_;
  std::unique_ptr<SecretStore> service_;
};

}  // namespace

std::unique_ptr<SecretStore> makeFallbackSecretStore(std::filesystem::path folder,
                                                     std::unique_ptr<SecretStore> secretService) {
  return std::make_unique<FallbackSecretStore>(std::move(folder), std::move(secretService));
}

std::unique_ptr<SecretStore> makeConfiguredSecretStore(std::string_view setting, std::string service,
                                                       std::filesystem::path folder) {
  if (setting.empty() || setting == "auto") {
    // The folder is copied into both calls because the order in which arguments are evaluated is
    // unspecified, and a move could empty it too early. A null service here simply means the
    // file-only mode.
    return makeFallbackSecretStore(folder, connectSecretService(std::move(service), folder));
  }
  if (setting == "file") return makeFallbackSecretStore(std::move(folder), nullptr);
  if (setting == "secret-service") {
    std::unique_ptr<SecretStore> secretService = connectSecretService(std::move(service), folder);
    // An explicit request does not fall back to files, unlike "auto".
    if (!secretService) {
      throw Error("secret-store", 0,
                  "RAVELIND_SECRET_STORE is secret-service, but the session bus offers no unlocked Secret Service");
    }
    return makeFallbackSecretStore(std::move(folder), std::move(secretService));
  }
  throw Error("secret-store", 0,
              "RAVELIND_SECRET_STORE must be auto, file or secret-service, not \"" + std::string(setting) + "\"");
}

}  // namespace ravelind
