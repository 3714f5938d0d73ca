#include "collect/usage_history.h"

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string_view>
#include <unordered_set>

#include <simdjson.h>

#include "json/codec.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/read_only_file.h"

namespace ravelind {
namespace {

// The whole file in a buffer the JSON parser can read in place; nothing when it cannot be read.
std::optional<simdjson::padded_string> readWholeFile(const std::filesystem::path& file) {
  try {
    ReadOnlyFile reader(file);
    std::uint64_t size = reader.size();
    simdjson::padded_string bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
      std::size_t count = reader.readAt(filled, bytes.data() + filled, bytes.size() - filled);
      if (count == 0) break;  // shrank while being read: compare and decode what is there
      filled += count;
    }
    if (filled < bytes.size()) return simdjson::padded_string(bytes.data(), filled);
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The stored samples, or none when the bytes are not an array of valid records.
std::vector<UsageSample> decodeStored(const simdjson::padded_string& bytes) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(bytes).get(root) != simdjson::SUCCESS) return {};
  try {
    return JsonCodec<std::vector<UsageSample>>::decode(root);
  } catch (const DecodeFailure&) {
    return {};
  }
}

}  // namespace

std::vector<UsageSample> UsageHistory::merge(std::vector<UsageSample> samples, Date now) const {
  std::optional<simdjson::padded_string> oldBytes = readWholeFile(file_);
  std::vector<UsageSample> merged;
  if (oldBytes) merged = decodeStored(*oldBytes);

  // A session present in the batch is replaced as a whole, even by fewer samples.
  {
    std::unordered_set<std::string_view> batchSessions;
    batchSessions.reserve(samples.size());
    for (const UsageSample& sample : samples) batchSessions.insert(sample.sessionID);
    std::erase_if(merged, [&](const UsageSample& stored) { return batchSessions.contains(stored.sessionID); });
  }
  merged.reserve(merged.size() + samples.size());
  std::move(samples.begin(), samples.end(), std::back_inserter(merged));
  samples.clear();

  merged = dedupeUsageSamples(std::move(merged));
  const Date oldest = now - kRetention;
  std::erase_if(merged, [&](const UsageSample& sample) { return sample.timestamp < oldest || sample.timestamp > now; });

  // Sorting positions rather than the records keeps each swap to four bytes; the records are
  // moved once, into their final place.
  std::vector<std::uint32_t> order(merged.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return merged[a].id < merged[b].id; });
  std::vector<UsageSample> sorted;
  sorted.reserve(merged.size());
  for (std::uint32_t index : order) sorted.push_back(std::move(merged[index]));

  std::string bytes;
  bytes.reserve(oldBytes ? oldBytes->size() + oldBytes->size() / 8 + 4096 : sorted.size() * 256 + 2);
  {
    JsonWriter writer(bytes);
    writer.value(sorted);
  }
  if (oldBytes && std::string_view(oldBytes->data(), oldBytes->size()) == bytes) return sorted;
  writeFileAtomically(file_, bytes);
  return sorted;
}

}  // namespace ravelind
