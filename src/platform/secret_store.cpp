/*
 * Turns an item name into a single file name: "a/b" gives "a%2Fb".
 */
#include "platform/secret_store.h"

#include "platform/percent_encoding.h"

namespace ravelind {

std::string secretItemFileName(std::string_view item) {
  // A lone "%" matches no encoded name, since encoding puts two digits after it.
  if (item.empty()) return "%";
  return percentEncoded(item, "-_");
}

}  // namespace ravelind
