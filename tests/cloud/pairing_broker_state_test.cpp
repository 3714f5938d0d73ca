// The pairing state's JSON form and its Base64: exact text, round trip, strict reading.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cloud/pairing_broker_state.h"
#include "json/json_reader.h"
#include "platform/error.h"

namespace ravelind {
namespace {

// Checks that a pairing state is written as one fixed text and that decoding accepts that text and
// refuses malformed ones. Most cases start from one sample state, whose keys are runs of counting
// bytes, so the expected Base64 can be worked out by hand. Encoded bytes are turned into a string
// both for comparison and for feeding back to the decoder. The refusal cases share a helper that
// checks the error's domain and that its description names the faulty field. The last tests
// exercise the Base64 functions directly.
SecureBytes filled(std::uint8_t first) {
  SecureBytes bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes.data()[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

std::string textOf(const SecureBytes& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

PairingState sampleState() {
  PairingState state;
  // filled(0) is the bytes 0 to 31, hence "AAECAwQF..." in the expected text, and 1'740'821'400 is
  // 2025-03-01T09:30:00Z.
  state.pending.push_back(PendingPairing{"pair-ab12", filled(0), Date(std::chrono::seconds(1'740'821'400))});
  // Bytes 0xE0 to 0xFF encode to Base64 containing both "+" and "/", and the device ID has a "/"
  // too, so slash escaping is covered in a key and in a plain string.
  state.peers.push_back(
      PairedMirrorKey{"computer/1", "phone-1", filled(0xE0), Date(std::chrono::seconds(1'740'821'405))});
  return state;
}

// "/" is written "\/" here as in every record (json_writer.h), Base64 included; readers take both.
const std::string kSampleJson =
    R"({"peers":[{"deviceID":"computer\/1","key":"4OHi4+Tl5ufo6err7O3u7\/Dx8vP09fb3+Pn6+\/z9\/v8=",)"
    R"("pairedAt":"2025-03-01T09:30:05Z","recipientID":"phone-1"}],)"
    R"("pending":[{"expiresAt":"2025-03-01T09:30:00Z","privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
    R"("recordName":"pair-ab12"}]})";

TEST(PairingState, EncodesWithSortedKeysWholeSecondDatesAndBase64) {
  EXPECT_EQ(textOf(encodePairingState(sampleState())), kSampleJson);
}

TEST(PairingState, EmptyStateIsTwoEmptyLists) {
  // Both lists are written even when empty. The decoder needs them, since leaving out "peers" is
  // an error further down.
  EXPECT_EQ(textOf(encodePairingState(PairingState{})), R"({"peers":[],"pending":[]})");
  EXPECT_EQ(decodePairingState(R"({"peers":[],"pending":[]})"), PairingState{});
}

TEST(PairingState, RoundTrips) {
  PairingState state = sampleState();
  EXPECT_EQ(decodePairingState(textOf(encodePairingState(state))), state);
  // Fractions of a second are not kept: the stored form has whole seconds.
  state.peers[0].pairedAt += std::chrono::microseconds(999'999);
  // The fraction is cut, not rounded: 09:30:05.999999 comes back as 09:30:05, which equals the
  // unchanged sample.
  EXPECT_EQ(decodePairingState(textOf(encodePairingState(state))), sampleState());
}

TEST(PairingState, ReadsKeysInAnyOrderAndIgnoresUnknownOnes) {
  std::string json =
      R"({"extra":1,"pending":[{"recordName":"pair-ab12","privateKey":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",)"
      R"("expiresAt":"2025-03-01T09:30:00Z"}],"peers":[{"recipientID":"phone-1","pairedAt":"2025-03-01T09:30:05Z",)"
      R"("key":"4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=","deviceID":"computer/1"}]})";
  EXPECT_EQ(decodePairingState(json), sampleState());
}

// An empty fragment is found in any description, so those calls check the domain alone. An
// exception that is not an Error leaves the helper and fails the test.
void expectDecodingError(const std::string& json, const std::string& fragment) {
  try {
    (void)decodePairingState(json);
    ADD_FAILURE() << "decoded: " << json;
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kDecodingErrorDomain) << json;
    EXPECT_NE(error.description().find(fragment), std::string::npos) << error.description();
  }
}

TEST(PairingState, RefusesWhatIsNotAState) {
  expectDecodingError("not json", "");
  expectDecodingError("", "");
  expectDecodingError(R"([])", "");
  // From here on the fragment names the field, so a refusal for some other reason does not pass.
  expectDecodingError(R"({"pending":[]})", "peers");
  expectDecodingError(R"({"peers":{},"pending":[]})", "peers");
  expectDecodingError(R"({"peers":[],"pending":[{"expiresAt":"2025-03-01T09:30:00Z","recordName":"pair-ab12"}]})",
                      "privateKey");
  // A key of the wrong kind, not Base64, or not 32 bytes.
  std::string peer = R"({"peers":[{"deviceID":"d","pairedAt":"2025-03-01T09:30:05Z","recipientID":"p","key":)";
  expectDecodingError(peer + R"(7}],"pending":[]})", "peers[0].key");
  expectDecodingError(peer + R"("not base64!"}],"pending":[]})", "peers[0].key");
  // "AAEC" is valid Base64 but decodes to three bytes, so this case reaches the length rule and
  // not the Base64 one.
  expectDecodingError(peer + R"("AAEC"}],"pending":[]})", "peers[0].key");
  // A date not in the record form, a string of the wrong kind.
  std::string key = R"("key":"4OHi4+Tl5ufo6err7O3u7/Dx8vP09fb3+Pn6+/z9/v8=")";
  expectDecodingError(
      R"({"peers":[{"deviceID":"d",)" + key + R"(,"pairedAt":"2025-03-01 09:30","recipientID":"p"}],"pending":[]})",
      "pairedAt");
  expectDecodingError(
      R"({"peers":[{"deviceID":5,)" + key + R"(,"pairedAt":"2025-03-01T09:30:05Z","recipientID":"p"}],"pending":[]})",
      "deviceID");
}

TEST(PairingState, StreamingAKeyShowsItsSizeOnly) {
  std::ostringstream out;
  out << sampleState().peers[0].key;
  // Looks for the start of the key's Base64 form, then for its first raw byte, so neither form may
  // appear in the output.
  EXPECT_EQ(out.str().find("4OHi"), std::string::npos);
  EXPECT_EQ(out.str().find('\xE0'), std::string::npos);
}

TEST(PairingBase64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size());
    EXPECT_EQ(encodeBase64(bytes), encoded);
    auto decoded = decodeBase64(encoded);
    // Empty text must decode to a present, empty value. No value at all means refusal, so this is
    // checked before the result is read.
    ASSERT_TRUE(decoded.has_value()) << encoded;
    EXPECT_EQ(textOf(*decoded), plain);
  }
}

TEST(PairingBase64, RefusesLooseForms) {
  // Covers missing padding, stray whitespace, the URL-safe "-", padding in the middle and unused
  // bits that are not zero. In "Zh==" the "h" is 33, binary 100001, and its low four bits belong
  // to no byte; "Zg==" has 100000 there and is accepted.
  for (std::string text :
       {"Zg", "Zg=", "Zh==", "Zm8", "Zm9=", "Z===", "====", "Zm9v\n", " Zm9v", "Zm-v", "Zg==Zg==", "Zm=v"}) {
    EXPECT_FALSE(decodeBase64(text).has_value()) << text;
  }
}

}  // namespace
}  // namespace ravelind
