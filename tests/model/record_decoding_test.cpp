// Decoding is all or nothing: each case breaks one thing in an otherwise valid document.
#include <gtest/gtest.h>

#include <random>

#include "model/device_mirror.h"
#include "model/mirror_fixture.h"
#include "platform/error.h"
#include "support/test_support.h"

namespace ravelind {
namespace {

// Reads the file rather than encoding the fixture, so these tests don't depend on the encoder.
std::string fixtureJson() {
  return testing::readFile(testing::sourceDir() / "tests/fixtures/model/device_mirror.json");
}

// Changes the first match alone; an empty replacement deletes it. A pattern that isn't found is
// recorded as a failure, since the case would otherwise run on an unbroken document, and the text
// comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// One edit and the error it must cause. pathPart need only occur somewhere in the description, so
// it can be a full path such as sessions[0].errorCount or just its last key.
struct FailureCase {
  const char* name;
  std::string from;
  std::string to;
  DecodingErrorKind kind;
  const char* pathPart;
};

TEST(RecordDecoding, RejectsTheWholeDocument) {
  // Patterns that delete a key take its comma along, so the text stays valid JSON and the error
  // comes from the record, not the parser. Some patterns reach into the next key to pin their
  // place: tokensIn 4000 and tokensOut 1120 also occur in a usage sample, but there
  // tokensPerSecond doesn't follow.
  const FailureCase cases[] = {
      {"missing schemaVersion", R"("schemaVersion":1,)", "", DecodingErrorKind::keyNotFound, "schemaVersion"},
      {"missing errorCount", R"("errorCount":1,)", "", DecodingErrorKind::keyNotFound, "sessions[0].errorCount"},
      {"string for integer", R"("tokensIn":4000,"tokensOut":1120,"tokensPerSecond")",
       R"("tokensIn":"4000","tokensOut":1120,"tokensPerSecond")", DecodingErrorKind::typeMismatch, "tokensIn"},
      {"fractional integer", R"("cpuCores":16)", R"("cpuCores":16.5)", DecodingErrorKind::dataCorrupted, "cpuCores"},
      {"fractional-second date", R"("generatedAt":"2025-03-01T09:30:05Z")",
       R"("generatedAt":"2025-03-01T09:30:05.250Z")", DecodingErrorKind::dataCorrupted, "generatedAt"},
      {"unknown enum string", R"("platform":"linux")", R"("platform":"Linux")", DecodingErrorKind::dataCorrupted,
       "device.platform"},
      {"macOS spelled in lower case", R"("platform":"linux")", R"("platform":"macos")",
       DecodingErrorKind::dataCorrupted, "platform"},
      {"null for required field", R"("model":"claude-opus-4","project")", R"("model":null,"project")",
       DecodingErrorKind::valueNotFound, "sessions[0].model"},
      {"object for list", R"("outputLines":[])", R"("outputLines":{})", DecodingErrorKind::typeMismatch, "outputLines"},
      {"missing caption", R"("caption":"",)", "", DecodingErrorKind::keyNotFound, "caption"},
      {"capability key missing", R"("events":"processOnly",)", "", DecodingErrorKind::keyNotFound,
       "capabilities.events"},
      {"wrong type inside a map", R"("3f1c2a9e-5b7d-4e61-9a0b-2c4d6e8f0a1b:claude:10":[])",
       R"("3f1c2a9e-5b7d-4e61-9a0b-2c4d6e8f0a1b:claude:10":[1])", DecodingErrorKind::typeMismatch, "claude:10[0]"},
  };
  std::string json = fixtureJson();
  // replaced() takes its text by value, so each case starts from the intact document.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)decodeJson<DeviceMirror>(replaced(json, c.from, c.to));
      ADD_FAILURE() << "decoded";
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kDecodingErrorDomain);
      // The code tells the causes apart: a missing key, a null, a wrong JSON type, and a value of
      // the right type that can't be used, such as 16.5 for an integer.
      EXPECT_EQ(error.code(), static_cast<int>(c.kind)) << error.description();
      EXPECT_NE(error.description().find(c.pathPart), std::string::npos) << error.description();
    }
  }
}

TEST(RecordDecoding, AcceptsMissingOrNullOptionalsAndUnknownKeys) {
  std::string json = fixtureJson();
  // Two edits in one: branch becomes null, and an unknown key with nested values follows, which
  // the decoder has to skip as a whole to find the next field.
  json = replaced(json, R"("branch":"main",)", R"("branch":null,"futureField":{"x":[1,2]},)");
  json = replaced(json, R"("badge":"new",)", "");
  DeviceMirror mirror = decodeJson<DeviceMirror>(json);
  EXPECT_FALSE(mirror.sessions[0].branch);
  EXPECT_FALSE(mirror.device.badge);
  // The session after the edited one must still be read in full, so skipping the unknown value has
  // not lost its place.
  EXPECT_EQ(mirror.sessions[1], testing::mirrorFixture().sessions[1]);
}

TEST(RecordDecoding, ArbitraryBytesGiveAnErrorNeverACrash) {
  std::string json = fixtureJson();
  // The 5000 brackets try very deep nesting. The string with \x00 gives its length, as it would
  // otherwise end at the zero byte. The last one holds \xc3, which opens a two-byte UTF-8
  // character that never gets its second byte.
  std::vector<std::string> inputs = {"",
                                     "null",
                                     "[]",
                                     "{",
                                     "\"",
                                     "{\"schemaVersion\":1}",
                                     std::string(5000, '['),
                                     std::string("\xff\xfe\x00\x01", 4),
                                     "{\"a\":\"\xc3\"}"};
  // Cuts the document off at 0, 97, 194 and so on, so the end falls within strings, numbers and
  // between tokens.
  for (std::size_t cut = 0; cut < json.size(); cut += 97) inputs.push_back(json.substr(0, cut));
  // The fixed seed gives the same damage on each run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string damaged = json;
    // Positions may repeat and a new byte may equal the old one, so a round changes at most three
    // bytes.
    for (int k = 0; k < 3; ++k) damaged[random() % damaged.size()] = static_cast<char>(random());
    inputs.push_back(damaged);
  }
  for (const auto& input : inputs) {
    // Success is allowed here: a changed letter inside a title still leaves a valid document. An
    // exception of another type isn't caught and fails the test.
    try {
      (void)decodeJson<DeviceMirror>(input);
    } catch (const Error& error) {
      EXPECT_EQ(error.domain(), kDecodingErrorDomain);
    }
  }
}

}  // namespace
}  // namespace ravelind
