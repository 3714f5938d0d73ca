#include "platform/secret_store.h"

namespace ravelind {

std::string secretItemFileName(std::string_view item) {
  if (item.empty()) return "%";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(item.size());
  for (char c : item) {
    auto byte = static_cast<unsigned char>(c);
    bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                 byte == '-' || byte == '_';
    if (plain) {
      name += c;
    } else {
      name += '%';
      name += kHex[byte >> 4];
      name += kHex[byte & 0xF];
    }
  }
  return name;
}

}  // namespace ravelind
