/*
 * Builds the block of pointers, dates and keeper that copies of a list share, and converts lists
 * to and from JSON. Constructors given a vector first move it to the heap and point into it; the
 * one given pointers and a keeper takes both as they are. Decoding goes through a plain vector, so
 * a decoded list holds its own samples.
 */
#include "model/usage_list.h"

namespace ravelind {
namespace {

std::shared_ptr<const void> holding(std::vector<UsageSample> samples, std::vector<const UsageSample*>& places) {
  auto held = std::make_shared<const std::vector<UsageSample>>(std::move(samples));
  places.reserve(held->size());
  // These addresses stay valid because the vector is const from here on and cannot reallocate.
  for (const UsageSample& sample : *held) places.push_back(&sample);
  return held;
}

}  // namespace

UsageList::Items::Items(std::vector<const UsageSample*> list, std::shared_ptr<const void> owner)
    : samples(std::move(list)), keeper(std::move(owner)) {
  // Reads the member, since `list` has already been moved from.
  dates.reserve(samples.size());
  for (const UsageSample* sample : samples) dates.push_back(sample->timestamp);
}

// Even an empty list gets an Items, because size(), begin() and the others dereference items_
// without a null check.
UsageList::UsageList() : items_(std::make_shared<const Items>(std::vector<const UsageSample*>{}, nullptr)) {}

UsageList::UsageList(std::vector<UsageSample> samples) {
  std::vector<const UsageSample*> places;
  std::shared_ptr<const void> keeper = holding(std::move(samples), places);
  items_ = std::make_shared<const Items>(std::move(places), std::move(keeper));
}

UsageList::UsageList(std::initializer_list<UsageSample> samples) : UsageList(std::vector<UsageSample>(samples)) {}

UsageList::UsageList(std::vector<const UsageSample*> samples, std::shared_ptr<const void> keeper)
    : items_(std::make_shared<const Items>(std::move(samples), std::move(keeper))) {}

void JsonCodec<UsageList>::encode(JsonWriter& w, const UsageList& list) {
  w.beginArray();
  for (const UsageSample& sample : list) w.value(sample);
  w.endArray();
}

UsageList JsonCodec<UsageList>::decode(JsonElement e) {
  return UsageList(JsonCodec<std::vector<UsageSample>>::decode(e));
}

}  // namespace ravelind
