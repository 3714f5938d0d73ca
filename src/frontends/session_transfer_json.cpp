/*
 * Builds small JSON value trees and writes them as compact text. The factories set a kind and fill
 * the one matching field; the writer switches on that kind and calls itself for array items and
 * object members, appending to a single string throughout.
 */
#include "frontends/session_transfer_json.h"

#include <algorithm>

#include "json/json_writer.h"
#include "json/key_order.h"

namespace ravelind {

TransferJson TransferJson::object(Members members) {
  TransferJson value;
  value.kind_ = Kind::object;
  value.members_ = std::move(members);
  return value;
}

TransferJson TransferJson::array(Items items) {
  TransferJson value;
  value.kind_ = Kind::array;
  value.items_ = std::move(items);
  return value;
}

void appendTransferJson(std::string& out, const TransferJson& value) {
  switch (value.kind_) {
    case TransferJson::Kind::null:
      out += "null";
      return;
    case TransferJson::Kind::boolean:
      out += value.flag_ ? "true" : "false";
      return;
    case TransferJson::Kind::integer:
      out += std::to_string(value.integer_);
      return;
    case TransferJson::Kind::string:
      appendJsonString(out, value.text_);
      return;
    case TransferJson::Kind::array: {
      out += '[';
      for (std::size_t i = 0; i < value.items_.size(); ++i) {
        if (i > 0) out += ',';
        appendTransferJson(out, value.items_[i]);
      }
      out += ']';
      return;
    }
    case TransferJson::Kind::object: {
      // Pointers are sorted instead of the members, because `value` is const and copying would
      // duplicate whole subtrees.
      std::vector<const TransferJson::Members::value_type*> sorted;
      sorted.reserve(value.members_.size());
      for (const auto& member : value.members_) sorted.push_back(&member);
      // Keys are not checked for duplicates: a key given twice is written twice, so callers must
      // keep them unique.
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return jsonKeyLess(a->first, b->first); });
      out += '{';
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        // The comma goes before every entry but the first, so an empty object comes out as "{}".
        if (i > 0) out += ',';
        appendJsonString(out, sorted[i]->first);
        out += ':';
        appendTransferJson(out, sorted[i]->second);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace ravelind
