#include "cloud/crypto_secure_bytes.h"

#include <openssl/crypto.h>

#include <ostream>
#include <utility>

namespace ravelind {

SecureBytes::SecureBytes(std::size_t size) : bytes_(size) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

SecureBytes::SecureBytes(const SecureBytes& other) : bytes_(other.bytes_) {}

// Moving a vector hands over its heap block, so the source keeps no copy of the bytes.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecureBytes& SecureBytes::operator=(const SecureBytes& other) {
  if (this != &other) {
    SecureBytes copy(other);
    *this = std::move(copy);
  }
  return *this;
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecureBytes::~SecureBytes() { wipe(); }

void SecureBytes::wipe() noexcept {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept {
  // Lengths of keys are not secret; only the contents are compared in constant time.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

std::ostream& operator<<(std::ostream& out, const SecureBytes& bytes) {
  return out << "SecureBytes(" << bytes.size() << " bytes, not shown)";
}

}  // namespace ravelind
