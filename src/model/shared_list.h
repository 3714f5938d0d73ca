// SharedList<T>: a list that copies share until one of them changes it.
//
// The device mirror carries the whole usage history (a hundred thousand samples and more), and the
// collector hands out a new mirror every cycle; when the history did not change, the new mirror
// shares the previous one's list instead of copying every sample. Reading looks like a const
// std::vector; `edit` gives a vector of this copy's own (copied first when shared). Two lists are
// equal when their elements are.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "json/codec.h"

namespace ravelind {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using const_iterator = typename std::vector<T>::const_iterator;

  SharedList() : items_(std::make_shared<std::vector<T>>()) {}
  SharedList(std::vector<T> items)
      : items_(std::make_shared<std::vector<T>>(std::move(items))) {}  // NOLINT: a list reads as one
  SharedList(std::initializer_list<T> items) : items_(std::make_shared<std::vector<T>>(items)) {}
  // Shares `items` with whoever else holds it; nobody may change it through those other holders.
  explicit SharedList(std::shared_ptr<std::vector<T>> items) : items_(std::move(items)) {
    if (!items_) items_ = std::make_shared<std::vector<T>>();
  }

  const std::vector<T>& items() const { return *items_; }
  const_iterator begin() const { return items_->begin(); }
  const_iterator end() const { return items_->end(); }
  std::size_t size() const { return items_->size(); }
  bool empty() const { return items_->empty(); }
  const T& operator[](std::size_t i) const { return (*items_)[i]; }
  const T& at(std::size_t i) const { return items_->at(i); }
  const T& front() const { return items_->front(); }

  // This copy's own vector, for changing it.
  std::vector<T>& edit() {
    if (items_.use_count() > 1) items_ = std::make_shared<std::vector<T>>(*items_);
    return *items_;
  }

  // Whether both share one vector (then they are equal without comparing).
  bool sharesWith(const SharedList& other) const { return items_ == other.items_; }

  friend bool operator==(const SharedList& a, const SharedList& b) { return a.sharesWith(b) || *a.items_ == *b.items_; }

 private:
  // Never changed while shared: `edit` copies first.
  std::shared_ptr<std::vector<T>> items_;
};

template <class T>
struct JsonCodec<SharedList<T>> {
  static void encode(JsonWriter& w, const SharedList<T>& list) { JsonCodec<std::vector<T>>::encode(w, list.items()); }
  static SharedList<T> decode(JsonElement e) { return SharedList<T>(JsonCodec<std::vector<T>>::decode(e)); }
};

}  // namespace ravelind
