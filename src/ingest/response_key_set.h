// ResponseKeySet: the 128-bit keys of the replies a Claude Code log parser has put on its timeline.
//
// A log holds thousands of replies and a collector thousands of logs, so the keys sit in one
// open-addressing table (at most half full) instead of a node per key. A plain copyable value;
// nothing here fails but allocation.
#pragma once

#include <cstdint>
#include <vector>

namespace ravelind {

struct ResponseKey {
  std::uint64_t id = 0;
  std::uint64_t text = 0;
  bool operator==(const ResponseKey&) const = default;
};

class ResponseKeySet {
 public:
  // Adds the key; false when it was there already.
  bool insert(ResponseKey key) {
    if (key == ResponseKey{}) {  // the empty slot's value is kept apart
      bool added = !hasEmptyKey_;
      hasEmptyKey_ = true;
      return added;
    }
    if ((count_ + 1) * 2 > slots_.size()) grow();
    ResponseKey& slot = slots_[find(key)];
    if (slot == key) return false;
    slot = key;
    ++count_;
    return true;
  }

 private:
  std::size_t find(ResponseKey key) const {
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = (key.id ^ (key.text * 0x9E3779B97F4A7C15ull)) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == key || slots_[i] == ResponseKey{}) return i;
    }
  }
  void grow() {
    std::vector<ResponseKey> old(slots_.size() < 8 ? 8 : slots_.size() * 2);
    old.swap(slots_);
    for (const ResponseKey& key : old) {
      if (!(key == ResponseKey{})) slots_[find(key)] = key;
    }
  }

  std::vector<ResponseKey> slots_;
  std::size_t count_ = 0;
  bool hasEmptyKey_ = false;
};

}  // namespace ravelind
