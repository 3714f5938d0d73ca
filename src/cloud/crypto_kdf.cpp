#include "cloud/crypto_kdf.h"

#include <openssl/core_names.h>

#include <array>

#include "cloud/crypto_error.h"
#include "cloud/crypto_handles.h"

namespace ravelind {
namespace {

// OpenSSL's parameter type takes mutable pointers even for inputs it only reads.
OSSL_PARAM octets(const char* name, std::span<const std::uint8_t> bytes) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

SecureBytes hkdfSha256(std::span<const std::uint8_t> inputKey, std::span<const std::uint8_t> salt,
                       std::span<const std::uint8_t> info, std::size_t length) {
  clearOpenSslErrors();
  openssl::Kdf kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) throw openSslError("HKDF-SHA256");
  openssl::KdfContext context(EVP_KDF_CTX_new(kdf.get()));
  if (!context) throw openSslError("HKDF-SHA256");

  std::array<OSSL_PARAM, 5> params{};
  std::size_t count = 0;
  params[count++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[count++] = octets(OSSL_KDF_PARAM_KEY, inputKey);
  // An absent salt and an empty one are the same in RFC 5869 (a block of zeros), and an absent
  // info is empty; OpenSSL is given only what is present.
  if (!salt.empty()) params[count++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (!info.empty()) params[count++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[count] = OSSL_PARAM_construct_end();

  SecureBytes output(length);
  if (EVP_KDF_derive(context.get(), output.data(), output.size(), params.data()) != 1) {
    throw openSslError("HKDF-SHA256");
  }
  return output;
}

}  // namespace ravelind
