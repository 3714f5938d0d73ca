// The publisher's payload encoder: parts compressed on their own and joined into one LZFSE stream,
// remembered from one mirror to the next without changing a byte of what goes out.
#include <gtest/gtest.h>

#include <random>

#include "cloud/mirror_payload_encoder.h"
#include "compress/lzfse.h"

namespace ravelind {
namespace {

Date t(int seconds) { return Date(std::chrono::seconds(1'770'000'000 + seconds)); }

// A mirror of `sessions` sessions whose titles are words drawn at random: compressible, but not
// so repetitive that every part looks alike.
DeviceMirror mirrorOf(int sessions, unsigned seed = 3) {
  static const char* words[] = {"fix",     "the",       "parser", "add",     "tests",  "for",
                                "cursor",  "sync",      "mirror", "review",  "rename", "error",
                                "history", "collector", "phone",  "pairing", "slow",   "build"};
  std::mt19937 random(seed);
  DeviceMirror mirror;
  mirror.generatedAt = t(0);
  mirror.device.id = "DEVICE-1";
  std::vector<AgentSession> list;
  for (int i = 0; i < sessions; ++i) {
    AgentSession s;
    s.id = "session-" + std::to_string(i);
    s.lastActivityAt = t(-i * 7);
    for (int w = 0; w < 40; ++w) s.title += std::string(words[random() % std::size(words)]) + " ";
    s.summary = std::to_string(random());
    list.push_back(std::move(s));
  }
  mirror.sessions = std::move(list);
  return mirror;
}

std::string bytesOf(const MirrorPayload& payload) {
  std::string bytes;
  for (const auto& piece : payload.pieces) bytes += *piece;
  EXPECT_EQ(bytes.size(), payload.size);
  return bytes;
}

std::string decoded(const std::string& payload) {
  EXPECT_EQ(payload.substr(0, 4), std::string("RVM\x02", 4));
  auto json = lzfseDecode({reinterpret_cast<const std::uint8_t*>(payload.data()) + 4, payload.size() - 4});
  return {json.begin(), json.end()};
}

TEST(MirrorPayloadEncoder, ALargeMirrorIsOneStreamOfPartsThatDecodesToItsJson) {
  DeviceMirror mirror = mirrorOf(8000);
  MirrorPayloadEncoder encoder;
  std::string payload = bytesOf(encoder.encode(mirror));
  EXPECT_GE(encoder.lastStatistics().parts, 4u);
  EXPECT_EQ(encoder.lastStatistics().jsonBytes, encodeMirror(mirror).size());
  EXPECT_TRUE(decoded(payload) == encodeMirror(mirror));
  EXPECT_LT(payload.size(), encodeMirror(mirror).size() / 2);
}

TEST(MirrorPayloadEncoder, WhatItRemembersChangesNoByteOfThePayload) {
  DeviceMirror mirror = mirrorOf(8000);
  MirrorPayloadEncoder encoder;
  const std::string first = bytesOf(encoder.encode(mirror));
  EXPECT_EQ(bytesOf(encoder.encode(mirror)), first);
  EXPECT_EQ(encoder.lastStatistics().reusedParts, encoder.lastStatistics().parts);

  // A new time and one session in the middle changed, one inserted near the front: only the parts
  // around them are compressed again, and the bytes are what an encoder without memory makes.
  mirror.generatedAt = t(15);
  auto& sessions = mirror.sessions.edit();
  sessions[5000].title = "a title that changed";
  sessions.insert(sessions.begin() + 100, mirrorOf(1, 9).sessions.front());
  const std::string next = bytesOf(encoder.encode(mirror));
  EXPECT_EQ(next, bytesOf(MirrorPayloadEncoder().encode(mirror)));
  EXPECT_TRUE(decoded(next) == encodeMirror(mirror));
  const auto& statistics = encoder.lastStatistics();
  EXPECT_GE(statistics.reusedParts + 2, statistics.parts) << statistics.reusedParts << " of " << statistics.parts;
}

TEST(MirrorPayloadEncoder, SmallAndSinglePartMirrorsFollowThePayloadRule) {
  // Up to the threshold: the JSON as it is.
  DeviceMirror small = mirrorOf(5);
  MirrorPayload plain = MirrorPayloadEncoder().encode(small);
  EXPECT_FALSE(plain.compressed);
  EXPECT_EQ(bytesOf(plain), encodeMirror(small));
  // One part: byte for byte what compressing the whole JSON in one go gives.
  DeviceMirror medium = mirrorOf(600);
  ASSERT_GT(encodeMirror(medium).size(), kMirrorCompressionThreshold);
  ASSERT_LT(encodeMirror(medium).size(), MirrorPayloadEncoder::kMinPartBytes);
  EXPECT_EQ(bytesOf(MirrorPayloadEncoder().encode(medium)), encodeMirrorPayload(encodeMirror(medium)));
}

TEST(MirrorPayloadEncoder, CompressionThatFailsOrDoesNotPayGivesThePlainJson) {
  struct Case {
    const char* name;
    MirrorCompressor compress;
  } cases[] = {
      {"fails", [](std::string_view) -> std::vector<std::uint8_t> { throw std::runtime_error("no"); }},
      {"does not pay", [](std::string_view part) { return std::vector<std::uint8_t>(part.size() + 4, 0xAB); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int sessions : {600, 8000}) {  // one part, many parts
      DeviceMirror mirror = mirrorOf(sessions);
      MirrorPayload payload = MirrorPayloadEncoder(c.compress).encode(mirror);
      EXPECT_FALSE(payload.compressed);
      EXPECT_TRUE(bytesOf(payload) == encodeMirror(mirror));
    }
  }
}

}  // namespace
}  // namespace ravelind
