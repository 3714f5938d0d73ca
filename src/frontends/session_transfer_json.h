// The JSON written into harness folders by a session import.
//
// Harness files are not records: they are built key by key, and Claude Code's first line needs a
// JSON null, which the record writer never writes. `TransferJson` is a small value tree for them;
// `appendTransferJson` writes it the way record JSON is written (compact, object keys in
// `jsonKeyLess` order, "/" as "\/", strings as UTF-8).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace ravelind {

class TransferJson {
 public:
  using Members = std::vector<std::pair<std::string, TransferJson>>;
  using Items = std::vector<TransferJson>;

  TransferJson() = default;  // null
  TransferJson(std::nullptr_t) {}
  TransferJson(bool value) : kind_(Kind::boolean), flag_(value) {}
  TransferJson(std::int64_t value) : kind_(Kind::integer), integer_(value) {}
  TransferJson(int value) : kind_(Kind::integer), integer_(value) {}
  TransferJson(std::string value) : kind_(Kind::string), text_(std::move(value)) {}
  TransferJson(const char* value) : kind_(Kind::string), text_(value) {}

  // An object; members may be given in any order, they are sorted when written.
  static TransferJson object(Members members);
  static TransferJson array(Items items);

  friend void appendTransferJson(std::string& out, const TransferJson& value);

 private:
  enum class Kind { null, boolean, integer, string, array, object };
  Kind kind_ = Kind::null;
  bool flag_ = false;
  std::int64_t integer_ = 0;
  std::string text_;
  Items items_;
  Members members_;
};

void appendTransferJson(std::string& out, const TransferJson& value);

}  // namespace ravelind
