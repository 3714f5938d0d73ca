// Helpers of the sync tests: a harness home with Claude Code sessions, the phone's side of the
// record store (its preferences record, and the mirror it opens with its key), and keys of made-up
// phones.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/cloudkit_transport.h"
#include "cloud/crypto_random.h"
#include "cloud/mirror_publisher.h"
#include "cloud/mirror_sealing.h"
#include "compress/lzfse.h"
#include "frontends/sync_cycle.h"
#include "json/codec.h"
#include "json/json_reader.h"
#include "model/device_mirror.h"
#include "model/preferences.h"
#include "support/test_support.h"

namespace ravelind::testing {

inline Date minutesAgo(int minutes) {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now() -
                                                                 std::chrono::minutes(minutes));
}

// A Claude Code session log in `claudeHome`: one prompt and its answer, the answer `minutes` ago.
inline void writeClaudeSession(const std::filesystem::path& claudeHome, const std::string& sessionID, int minutes) {
  auto line = [&](const std::string& type, const std::string& message, int age) {
    return R"({"type":")" + type + R"(","sessionId":")" + sessionID +
           R"(","cwd":"/home/ada/net","version":"2.1.39","message":)" + message + R"(,"requestId":"r)" +
           std::to_string(age) + R"(","timestamp":")" + formatRecordDate(minutesAgo(age)) + "\"}\n";
  };
  writeFile(
      claudeHome / "projects" / "-home-ada-net" / (sessionID + ".jsonl"),
      line("user", R"({"content":"Fix the flaky test"})", minutes + 1) +
          line(
              "assistant",
              R"({"id":"m)" + sessionID +
                  R"(","model":"claude-opus-4-6","content":"Done","stop_reason":"end_turn","usage":{"input_tokens":100,"output_tokens":20}})",
              minutes));
}

// Saves the phone's preferences record with `fields` in place of whatever record was there.
inline void savePreferencesRecord(CloudKitTransport& phone, std::map<std::string, FieldValue, std::less<>> fields) {
  phone.deleteRecords({std::string(kPreferencesRecordName)});
  Record record;
  record.type = "FleetPreferences";
  record.name = std::string(kPreferencesRecordName);
  record.fields = std::move(fields);
  phone.saveRecord(record);
}

inline RecordBytes bytesOf(const std::string& text) { return RecordBytes(text.begin(), text.end()); }

inline void savePreferences(CloudKitTransport& phone, const FleetPreferences& preferences) {
  savePreferencesRecord(phone, {{"payload", bytesOf(encodeJson(preferences))}});
}

// The mirror as the phone holding `key` reads it: its record's attachment opened with the key and
// the computer's id, then the plain JSON or the marked LZFSE stream decoded. Nothing when the
// phone has no record.
inline std::optional<DeviceMirror> phoneReadsMirror(CloudKitTransport& phone, const PairedMirrorKey& key) {
  std::optional<Record> record = phone.fetchRecord(mirrorRecordName(key));
  if (!record) return std::nullopt;
  EXPECT_EQ(record->type, kMirrorRecordType);
  const FileAttachment* attachment = record->get<FileAttachment>("payload");
  if (attachment == nullptr || attachment->bytes() == nullptr) {
    ADD_FAILURE() << "the mirror record has no payload";
    return std::nullopt;
  }
  std::vector<std::uint8_t> payload = openMirror(*attachment->bytes(), key.key.span(), key.deviceID);
  static constexpr std::uint8_t kMarker[] = {'R', 'V', 'M', 0x02};
  if (payload.size() >= 4 && std::equal(kMarker, kMarker + 4, payload.begin())) {
    payload = lzfseDecode(std::span(payload).subspan(4));
  } else {
    EXPECT_TRUE(!payload.empty() && payload.front() == '{');
  }
  return decodeJson<DeviceMirror>(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// A key of a made-up phone for the computer `deviceID`.
inline PairedMirrorKey phoneKey(const std::string& deviceID, const std::string& recipientID, Date pairedAt) {
  std::vector<std::uint8_t> bytes(32);
  fillRandom(bytes);
  return {deviceID, recipientID, SecureBytes(bytes), pairedAt};
}

inline std::vector<std::string> sessionIDs(const DeviceMirror& mirror) {
  std::vector<std::string> ids;
  for (const AgentSession& session : mirror.sessions) ids.push_back(session.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace ravelind::testing
