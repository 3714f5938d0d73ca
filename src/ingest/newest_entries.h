// NewestEntries<T>: the newest `limit` entries of a sequence that only grows at its end.
//
// A log parser keeps the newest entries of its session's timeline, and a collector keeps
// thousands of parsers, so the entries sit in one vector: the oldest are dropped in one move once
// as many again have piled up, and `shrinkToFit` gives back all spare room. Index 0 is the oldest
// entry kept. A plain copyable value; nothing here fails but allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace ravelind {

template <typename T>
class NewestEntries {
 public:
  explicit NewestEntries(std::size_t limit) : limit_(limit) {}

  void push_back(T entry) {
    if (entries_.size() == 2 * limit_) dropOldest();
    entries_.push_back(std::move(entry));
  }
  std::size_t size() const { return std::min(entries_.size(), limit_); }
  bool empty() const { return entries_.empty(); }
  T& operator[](std::size_t index) { return entries_[first() + index]; }
  const T& operator[](std::size_t index) const { return entries_[first() + index]; }
  const T& back() const { return entries_.back(); }

  // Drops the entries beyond the limit and the spare room.
  void shrinkToFit() {
    dropOldest();
    if (entries_.capacity() > entries_.size()) entries_.shrink_to_fit();
  }

 private:
  std::size_t first() const { return entries_.size() > limit_ ? entries_.size() - limit_ : 0; }
  void dropOldest() { entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(first())); }

  std::size_t limit_;
  std::vector<T> entries_;
};

}  // namespace ravelind
