// SecureBytes: an owning buffer for key material that wipes itself.
//
// The bytes are overwritten (OPENSSL_cleanse, which the compiler may not optimise away) when the
// buffer is destroyed or assigned over. The size is fixed at construction and the buffer never
// reallocates, so no unwiped copy is left behind in freed memory; a copy is a second buffer that
// wipes itself too. A moved-from SecureBytes is empty. Equality runs in time independent of the
// contents. Streaming one prints its size only, so a key cannot end up in a log by accident.
// Copying the bytes out (`toVector`) hands them to memory that nobody wipes: do that only where a
// record has to hold the key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <span>
#include <vector>

namespace ravelind {

class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(std::size_t size);  // zero-filled
  explicit SecureBytes(std::span<const std::uint8_t> bytes);
  SecureBytes(const SecureBytes& other);
  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(const SecureBytes& other);
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  ~SecureBytes();

  std::size_t size() const noexcept { return bytes_.size(); }
  bool empty() const noexcept { return bytes_.empty(); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  std::span<const std::uint8_t> span() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t>() const noexcept { return bytes_; }  // NOLINT: implicit by design
  std::vector<std::uint8_t> toVector() const { return bytes_; }

  friend bool operator==(const SecureBytes& a, const SecureBytes& b) noexcept;

 private:
  void wipe() noexcept;
  std::vector<std::uint8_t> bytes_;
};

std::ostream& operator<<(std::ostream& out, const SecureBytes& bytes);

}  // namespace ravelind
