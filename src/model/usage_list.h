// UsageList: the usage history as the device mirror carries it, a list of samples that copies share.
//
// A history holds a hundred thousand samples and more, and nearly all of them are the very samples
// the collection's sessions hold already. So a list may refer to samples where they are instead of
// holding copies: it is then given a keeper, whatever owns those samples (the sessions, say), and
// keeps it alive for as long as any copy of the list refers to them. A list made from a vector
// holds its samples itself.
//
// Reading looks like a const std::vector<UsageSample>. A list never changes once made: `without`
// makes a new one, which refers to the same samples. Two lists are equal when their samples are.
#pragma once

#include <algorithm>
#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "json/codec.h"
#include "model/agent_session.h"

namespace ravelind {

class UsageList {
 public:
  using value_type = UsageSample;

  // Steps through the list's samples in order.
  class const_iterator {
   public:
    using iterator_category = std::random_access_iterator_tag;
    using value_type = UsageSample;
    using difference_type = std::ptrdiff_t;
    using pointer = const UsageSample*;
    using reference = const UsageSample&;

    const_iterator() = default;
    explicit const_iterator(const UsageSample* const* at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return *at_; }
    reference operator[](difference_type n) const { return *at_[n]; }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) { return const_iterator(at_++); }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) { return const_iterator(at_--); }
    const_iterator& operator+=(difference_type n) {
      at_ += n;
      return *this;
    }
    const_iterator& operator-=(difference_type n) {
      at_ -= n;
      return *this;
    }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const_iterator a, const_iterator b) { return a.at_ - b.at_; }
    friend bool operator==(const_iterator a, const_iterator b) { return a.at_ == b.at_; }
    friend auto operator<=>(const_iterator a, const_iterator b) { return a.at_ <=> b.at_; }

   private:
    const UsageSample* const* at_ = nullptr;
  };

  UsageList();
  UsageList(std::vector<UsageSample> samples);  // NOLINT: a list reads as one
  UsageList(std::initializer_list<UsageSample> samples);
  // Refers to `samples`, which `keeper` keeps where they are, unchanged, while it lives.
  UsageList(std::vector<const UsageSample*> samples, std::shared_ptr<const void> keeper);

  const_iterator begin() const { return const_iterator(items_->samples.data()); }
  const_iterator end() const { return const_iterator(items_->samples.data() + items_->samples.size()); }
  std::size_t size() const { return items_->samples.size(); }
  bool empty() const { return items_->samples.empty(); }
  const UsageSample& operator[](std::size_t i) const { return *items_->samples[i]; }
  const UsageSample& front() const { return *items_->samples.front(); }

  // The samples as a vector of their own (a copy of each).
  std::vector<UsageSample> items() const { return {begin(), end()}; }

  // This list without the samples `dropped` picks; it refers to the same samples as this one.
  template <class Dropped>
  UsageList without(const Dropped& dropped) const {
    std::vector<const UsageSample*> kept;
    kept.reserve(size());
    for (const UsageSample* sample : items_->samples) {
      if (!dropped(*sample)) kept.push_back(sample);
    }
    return UsageList(std::move(kept), items_->keeper);
  }

  // Calls `visit` with each sample dated `since` or later, in list order. The list keeps the dates
  // of its samples side by side, so the many older samples are never touched: a history is long,
  // and most questions are about its last day or hour.
  template <class Visit>
  void forEachSince(Date since, const Visit& visit) const {
    const std::vector<Date>& dates = items_->dates;
    for (std::size_t i = 0; i < dates.size(); ++i) {
      if (dates[i] >= since) visit(*items_->samples[i]);
    }
  }

  // Whether both are one list (then they are equal without comparing).
  bool sharesWith(const UsageList& other) const { return items_ == other.items_; }

  friend bool operator==(const UsageList& a, const UsageList& b) {
    return a.sharesWith(b) || std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  struct Items {
    Items(std::vector<const UsageSample*> list, std::shared_ptr<const void> owner);
    std::vector<const UsageSample*> samples;
    std::vector<Date> dates;             // the samples' timestamps, in the same order
    std::shared_ptr<const void> keeper;  // of the samples; for a list made from a vector, their copy
  };
  std::shared_ptr<const Items> items_;
};

template <>
struct JsonCodec<UsageList> {
  static void encode(JsonWriter& w, const UsageList& list);
  static UsageList decode(JsonElement e);
};

}  // namespace ravelind
