// The decoder on crafted streams: LZVN opcode forms and their errors, LZFSE block checks (header
// fields, tables, distances, literals), v1 headers, matches into earlier blocks, the output
// limit, and safety on every prefix and on corrupted streams.
#include <gtest/gtest.h>

#include <initializer_list>
#include <random>
#include <string_view>

#include "compress/fse.h"
#include "compress/lzfse.h"
#include "compress/lzfse_block_encoder.h"
#include "compress/lzfse_format.h"
#include "compress/lzfse_test_support.h"

namespace ravelind {
namespace {

using lzfse::Entry;
using testing::Bytes;

// Appends the value least significant byte first whatever the host's byte order, so 0x0102 becomes
// 02 01 00 00. The block builders below use it for their 32-bit header fields.
void putU32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The result has no end marker, so a case must pass it through stream() before the decoder can
// accept it as a finished input.
Bytes rawBlock(const Bytes& data) {
  Bytes out = bytesOf("bvx-");
  putU32(out, static_cast<std::uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

// rawBytes goes into the header as given and is not derived from the payload, which lets a case
// declare a size the opcodes do not produce. With withEndOfStream false the payload is used as it
// stands, so a case can supply a damaged ending of its own.
Bytes lzvnBlock(std::uint32_t rawBytes, Bytes payload, bool withEndOfStream = true) {
  if (withEndOfStream) payload.insert(payload.end(), {0x06, 0, 0, 0, 0, 0, 0, 0});
  Bytes out = bytesOf("bvxn");
  putU32(out, rawBytes);
  // Taken after the eight end-of-stream bytes were appended, because the payload size in the
  // header counts them: four opcode bytes give 12.
  putU32(out, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A bvx2 block holding exactly these entries and literals, written by the block encoder.
Bytes v2Block(const std::vector<Entry>& entries, Bytes literals) {
  const std::size_t count = literals.size();
  // The count was taken before this, so the encoder still hears the true number of literals; the
  // four zero bytes only make the buffer longer than that count.
  literals.resize(count + 4);
  Bytes out;
  lzfse::encodeV2Block(entries.data(), entries.size(), literals.data(), count, out);
  return out;
}

// Joins the blocks in order and closes them with one end marker. Blocks cut from an encoder's
// output must lose their own marker first, or the stream would end early.
Bytes stream(std::initializer_list<Bytes> blocks) {
  Bytes out;
  for (const Bytes& b : blocks) out.insert(out.end(), b.begin(), b.end());
  const Bytes end = bytesOf("bvx$");
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// A stream that yields no error code gives an empty optional, which compares unequal to any code,
// so an unexpected success fails the caller's EXPECT_EQ.
std::optional<LzfseErrorCode> decodeError(const Bytes& s) {
  return testing::lzfseErrorOf([&] { (void)lzfseDecode(s); });
}

// The v1 form of a bvx2 block: the same fields in a fixed 772-byte header with plain u16 tables.
Bytes toV1(const Bytes& v2) {
  const auto u64 = [&](std::size_t at) { return lzfse::loadLE64(v2.data() + at); };
  // The three packed words follow the four-byte magic and the four-byte raw size, hence offsets 8,
  // 16 and 24.
  const std::uint64_t w0 = u64(8), w1 = u64(16), w2 = u64(24);
  const auto field = [](std::uint64_t w, int at, int width) {
    return static_cast<std::uint32_t>((w >> at) & ((std::uint64_t{1} << width) - 1));
  };
  const std::uint32_t headerBytes = field(w2, 0, 32);
  std::array<std::uint16_t, lzfse::kFrequencyCount> frequencies{};
  // The coded frequencies fill the header from byte 32 to its end, so headerBytes must be at least
  // 32 or the unsigned subtraction wraps.
  EXPECT_TRUE(lzfse::readFrequencyCodes(v2.data() + 32, headerBytes - 32, frequencies.data()));
  const std::uint32_t literalPayload = field(w0, 20, 20), lmdPayload = field(w1, 40, 20);

  Bytes out = bytesOf("bvx1");
  putU32(out, lzfse::loadLE32(v2.data() + 4));
  // The v1 header stores the sum of both payload sizes as well as the two sizes themselves, which
  // follow further down.
  putU32(out, literalPayload + lmdPayload);
  putU32(out, field(w0, 0, 20));
  putU32(out, field(w0, 40, 20));
  putU32(out, literalPayload);
  putU32(out, lmdPayload);
  // The packed form stores the bit count with a bias of 7 in three bits, while v1 holds a plain
  // signed 32-bit number. A stored 5 becomes -2, written as FE FF FF FF.
  putU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(field(w0, 60, 3)) - 7));
  const auto putU16 = [&](std::uint32_t v) {
    out.insert(out.end(), {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)});
  };
  // The four literal states lie in W1 at bits 0, 10, 20 and 30, ten bits each.
  for (int q = 0; q < 4; ++q) putU16(field(w1, 10 * q, 10));
  putU32(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(field(w1, 60, 3)) - 7));
  putU16(field(w2, 32, 10));
  putU16(field(w2, 42, 10));
  putU16(field(w2, 52, 10));
  for (std::uint16_t f : frequencies) putU16(f);
  // The fields before the tables take 50 bytes and the 360 frequencies 720, so two zero bytes
  // bring the header from 770 to its fixed 772.
  putU16(0);
  EXPECT_EQ(out.size(), 772u);
  // Only the header differs between the two forms; the literal and LMD payloads are carried over
  // byte for byte.
  out.insert(out.end(), v2.begin() + headerBytes, v2.end());
  return out;
}

TEST(LzfseDecoderLzvn, OpcodeFormsDecode) {
  struct Case {
    const char* name;
    Bytes prefix;  // output of earlier blocks
    Bytes payload;
    std::string expected;
  };
  // Two traces: 0x00 0x01 has no literals, match length 0 + 3 and distance 1, so "abc" grows by
  // "ccc". 0xAA 0x0D 0x00 has one literal, length bits 2 and 1 giving 2 * 4 + 1 + 3 = 12, and
  // distance 3, so after 'q' the last three bytes "yzq" repeat four times. Matches may overlap
  // their own output, so they must be copied as if byte by byte.
  const Case cases[] = {
      {"sml_l then sml_d", {}, {0xE3, 'a', 'b', 'c', 0x00, 0x01}, "abcccc"},
      {"med_d with a literal", {}, {0xE3, 'x', 'y', 'z', 0xAA, 0x0D, 0x00, 'q'}, "xyzqyzqyzqyzqyzq"},
      {"lrg_d with two literals", {}, {0xE1, 'a', 0x8F, 0x02, 0x00, 'b', 'c'}, "abcbcbc"},
      {"pre_d and sml_m reuse the distance", {}, {0xE2, 'a', 'b', 0x00, 0x02, 0x46, 'c', 0xF2}, "ababacacaca"},
      {"lrg_l and lrg_m",
       {},
       {0xE0, 0x00, 'a', 'b', 'c', 'd', 'e', 'f',  'g',  'h',  'i',
        'j',  'k',  'l', 'm', 'n', 'o', 'p', 0x00, 0x10, 0xF0, 0x00},
       "abcdefghijklmnop"
       "abcdefghijklmnop"
       "abc"},
      {"nops are skipped", {}, {0x0E, 0xE1, 'a', 0x16, 0x00, 0x01}, "aaaa"},
      {"match into an earlier raw block", bytesOf("hello "), {0xE0 | 1, '>', 0x10, 0x07}, "hello >hello"},
      {"distance equal to the whole output", bytesOf("ab"), {0x00, 0x02}, "ababa"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The block's raw size covers only its own output. For "hello >hello" after the raw block
    // "hello " that is 6 bytes, not 12.
    const std::string produced = c.expected.substr(c.prefix.size());
    const Bytes s =
        c.prefix.empty()
            ? stream({lzvnBlock(static_cast<std::uint32_t>(produced.size()), c.payload)})
            : stream({rawBlock(c.prefix), lzvnBlock(static_cast<std::uint32_t>(produced.size()), c.payload)});
    EXPECT_EQ(lzfseDecode(s), bytesOf(c.expected));
  }
}

TEST(LzfseDecoderLzvn, MalformedPayloadsAreRejected) {
  const Bytes ab = bytesOf("ab");
  struct Case {
    const char* name;
    Bytes s;
    LzfseErrorCode expected;
  };
  // The declared size usually agrees with what the opcodes would give, so the named fault is what
  // gets rejected: distance 0 declares 4, one literal plus a match of 3. The raw block "ab" before
  // 0xF3 provides bytes to copy from, leaving the missing distance as the only fault.
  const Case cases[] = {
      {"sml_m before any distance", stream({rawBlock(ab), lzvnBlock(3, {0xF3})}), LzfseErrorCode::invalid},
      {"undefined opcode", stream({lzvnBlock(1, {0xE1, 'a', 0x1E})}), LzfseErrorCode::invalid},
      {"undefined opcode 0x70", stream({lzvnBlock(1, {0xE1, 'a', 0x70})}), LzfseErrorCode::invalid},
      {"distance 0", stream({lzvnBlock(4, {0xE1, 'a', 0x00, 0x00})}), LzfseErrorCode::invalid},
      {"distance past the output", stream({rawBlock(ab), lzvnBlock(3, {0x00, 0x03})}), LzfseErrorCode::invalid},
      {"fewer bytes than n_raw", stream({lzvnBlock(5, {0xE3, 'a', 'b', 'c'})}), LzfseErrorCode::invalid},
      {"more bytes than n_raw", stream({lzvnBlock(2, {0xE3, 'a', 'b', 'c'})}), LzfseErrorCode::invalid},
      {"bytes after end-of-stream", stream({lzvnBlock(1, {0xE1, 'a', 0x06, 0, 0, 0, 0, 0, 0, 0, 0x0E}, false)}),
       LzfseErrorCode::invalid},
      {"end-of-stream cut short", stream({lzvnBlock(1, {0xE1, 'a', 0x06, 0, 0}, false)}), LzfseErrorCode::invalid},
      {"no end-of-stream", stream({lzvnBlock(1, {0xE1, 'a'}, false)}), LzfseErrorCode::invalid},
      {"literals run into end-of-stream", stream({lzvnBlock(3, {0xE3, 'a', 'b'}, false)}), LzfseErrorCode::invalid},
      {"empty block", stream({lzvnBlock(0, {})}), LzfseErrorCode::invalid},
      {"n_raw beyond what the payload can hold", stream({lzvnBlock(0x7FFFFFFF, {0xF0, 0xFF})}),
       LzfseErrorCode::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(c.s), c.expected);
  }
  // Removing six bytes takes the four-byte end marker and two bytes of the payload, while the
  // header still promises 12. That is truncated input, unlike the short end-of-stream case above,
  // whose header agrees with its short payload and which is therefore invalid.
  Bytes cut = stream({lzvnBlock(3, {0xE3, 'a', 'b', 'c'})});
  cut.resize(cut.size() - 6);  // payload ends inside the input's end
  EXPECT_EQ(decodeError(cut), LzfseErrorCode::truncated);
}

TEST(LzfseDecoderBlocks, EntriesAreCheckedAgainstOutputAndLiterals) {
  const Bytes digits = bytesOf("0123456789");
  struct Case {
    const char* name;
    Bytes s;
    std::optional<std::string> expected;  // nullopt: invalid
  };
  // Entries read as literal count, match length, distance, and the literals are output before the
  // distance is checked. After ten digits and "ab" there are 12 bytes, so distance 12 reaches the
  // first digit and 13 is too far. The check applies even to a match of length 0, as {0, 0, 1} at
  // the very start shows. A distance of 0 asks for the previous one and is invalid when the block
  // has had none.
  const Case cases[] = {
      {"match into an earlier raw block", stream({rawBlock(digits), v2Block({{2, 10, 12}}, bytesOf("ab"))}),
       "0123456789ab0123456789"},
      {"distance one past the output", stream({rawBlock(digits), v2Block({{2, 10, 13}}, bytesOf("ab"))}), std::nullopt},
      {"distance equal to output plus literals", stream({v2Block({{3, 3, 3}}, bytesOf("abc"))}), "abcabc"},
      {"distance before the start", stream({v2Block({{3, 3, 4}}, bytesOf("abc"))}), std::nullopt},
      {"empty entry at the very start", stream({v2Block({{0, 0, 1}}, {})}), std::nullopt},
      {"repeat distance carries within a block", stream({v2Block({{2, 2, 2}, {1, 3, 2}}, bytesOf("abc"))}),
       "abab"
       "cbcb"},
      {"repeat distance before any distance", stream({v2Block({{2, 2, 0}}, bytesOf("ab"))}), std::nullopt},
      {"repeat distance does not carry across blocks",
       stream({v2Block({{2, 2, 2}}, bytesOf("ab")), v2Block({{0, 2, 0}}, {})}), std::nullopt},
      {"more literals used than the block holds", stream({v2Block({{5, 0, 1}}, bytesOf("abcd"))}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.expected) {
      EXPECT_EQ(lzfseDecode(c.s), bytesOf(*c.expected));
    } else {
      EXPECT_EQ(decodeError(c.s), LzfseErrorCode::invalid);
    }
  }
}

// A real multi-entry block (from the encoder) whose header fields the cases below corrupt.
class LzfseDecoderHeaders : public ::testing::Test {
 protected:
  void SetUp() override {
    input_ = testing::jsonLikeBytes(20000, 5);
    stream_ = lzfseEncode(input_);
    // The bit positions used by withField and field hold only for the packed bvx2 header, so the
    // cases would mean nothing if the encoder chose another block type.
    ASSERT_EQ(std::string(stream_.begin(), stream_.begin() + 4), "bvx2");
  }
  // Replaces `width` bits at bit `at` of the packed word W0, W1 or W2.
  Bytes withField(int word, int at, int width, std::uint64_t value) const {
    Bytes s = stream_;
    std::uint64_t w = lzfse::loadLE64(s.data() + 8 + 8 * word);
    const std::uint64_t mask = ((std::uint64_t{1} << width) - 1) << at;
    // Masking the shifted value drops bits that do not fit, so neighbouring fields keep their
    // contents.
    w = (w & ~mask) | ((value << at) & mask);
    lzfse::storeLE64(s.data() + 8 + 8 * word, w);
    return s;
  }
  std::uint64_t field(int word, int at, int width) const {
    return (lzfse::loadLE64(stream_.data() + 8 + 8 * word) >> at) & ((std::uint64_t{1} << width) - 1);
  }
  Bytes input_;
  Bytes stream_;
};

TEST_F(LzfseDecoderHeaders, CorruptFieldsAreRejected) {
  ASSERT_EQ(lzfseDecode(stream_), input_);
  struct Case {
    const char* name;
    Bytes s;
    LzfseErrorCode expected;
  };
  // Sizes that run past the end of the input count as truncated, since more bytes could satisfy
  // them; values that are wrong in themselves count as invalid. The limits are tried just outside
  // their range: states run from 0, so 64 is the first bad L or M state and 256 the first bad D
  // state.
  const Case cases[] = {
      {"header size one byte too long", withField(2, 0, 32, field(2, 0, 32) + 1), LzfseErrorCode::invalid},
      {"header size one byte too short", withField(2, 0, 32, field(2, 0, 32) - 1), LzfseErrorCode::invalid},
      {"header size below 32", withField(2, 0, 32, 31), LzfseErrorCode::invalid},
      {"header size past the input", withField(2, 0, 32, 1u << 30), LzfseErrorCode::truncated},
      {"40004 literals", withField(0, 0, 20, 40004), LzfseErrorCode::invalid},
      {"10001 matches", withField(0, 40, 20, 10001), LzfseErrorCode::invalid},
      {"L state 64", withField(2, 32, 10, 64), LzfseErrorCode::invalid},
      {"M state 64", withField(2, 42, 10, 64), LzfseErrorCode::invalid},
      {"D state 256", withField(2, 52, 10, 256), LzfseErrorCode::invalid},
      {"LMD payload of 6 bytes", withField(1, 40, 20, 6), LzfseErrorCode::invalid},
      {"payloads past the input", withField(1, 40, 20, 0xFFFFF), LzfseErrorCode::truncated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeError(c.s), c.expected);
  }
}

TEST_F(LzfseDecoderHeaders, NonZeroPaddingBitsAreRejected) {
  // The result lies between -7 and 0, and its magnitude is the number of unused high bits in the
  // last LMD byte: a stored 4 gives -3, three padding bits. At 0 the bit set below would be data,
  // which is why the test is skipped then.
  const int lmdBits = static_cast<int>(field(1, 60, 3)) - 7;
  // Header, literal payload and LMD payload lie one after another, so the sum is the block's
  // length and the LMD payload's last byte is at blockEnd - 1.
  const std::size_t blockEnd = field(2, 0, 32) + field(0, 20, 20) + field(1, 40, 20);
  Bytes s = stream_;
  if (lmdBits == 0) GTEST_SKIP() << "this input leaves no padding bits";
  s[blockEnd - 1] |= 0x80;  // the highest bit of the last byte is padding
  EXPECT_EQ(decodeError(s), LzfseErrorCode::invalid);
}

TEST_F(LzfseDecoderHeaders, V1HeadersDecodeAndTheirTablesAreChecked) {
  const std::size_t blockEnd = field(2, 0, 32) + field(0, 20, 20) + field(1, 40, 20);
  const Bytes v1 = toV1(Bytes(stream_.begin(), stream_.begin() + static_cast<std::ptrdiff_t>(blockEnd)));
  EXPECT_EQ(lzfseDecode(stream({v1})), input_);

  // Frequencies are plain u16 here, from offset 50; the literal table starts at entry 104.
  Bytes more = v1, fewer = v1;
  // The L, M and D tables take 20, 20 and 64 entries, which puts the literal table at byte 258.
  // The loop then looks for a frequency of at least 2, so that taking one away still leaves the
  // symbol in use.
  std::size_t at = 50 + 2 * 104;
  while (lzfse::loadLE16(v1.data() + at) < 2) at += 2;
  // One more or one less in a single entry leaves the table's sum off by one, and both directions
  // must be caught.
  lzfse::storeLE16(more.data() + at, static_cast<std::uint16_t>(lzfse::loadLE16(v1.data() + at) + 1));
  lzfse::storeLE16(fewer.data() + at, static_cast<std::uint16_t>(lzfse::loadLE16(v1.data() + at) - 1));
  EXPECT_EQ(decodeError(stream({more})), LzfseErrorCode::invalid);
  EXPECT_EQ(decodeError(stream({fewer})), LzfseErrorCode::invalid);
  // One byte short of the fixed v1 header, so the input ends before the header can be read in
  // full.
  EXPECT_EQ(decodeError(Bytes(v1.begin(), v1.begin() + 771)), LzfseErrorCode::truncated);
}

TEST(LzfseDecoderBlocks, BlockWithoutTablesDecodesToNothing) {
  // bvx2, n_raw 0, no literals, no matches, literal_bits 0, an 8-byte LMD payload with bits 0,
  // header_size 32.
  Bytes block = bytesOf("bvx2");
  putU32(block, 0);
  // A stored 7 stands for a bit count of 0 because of the bias.
  const std::uint64_t w0 = std::uint64_t{7} << 60;
  const std::uint64_t w1 = (std::uint64_t{8} << 40) | (std::uint64_t{7} << 60);
  const std::uint64_t w2 = 32;
  for (std::uint64_t w : {w0, w1, w2}) {
    // Low half first, so the two 32-bit writes together form one little-endian 64-bit word.
    putU32(block, static_cast<std::uint32_t>(w));
    putU32(block, static_cast<std::uint32_t>(w >> 32));
  }
  block.insert(block.end(), 8, 0);
  EXPECT_EQ(lzfseDecode(stream({rawBlock(bytesOf("x")), block})), bytesOf("x"));
}

TEST(LzfseDecoderBlocks, HeaderOfSizeZeroIsRejected) {
  // All sizes zero: a block that would occupy no bytes at all (found by fuzzing: it once made
  // the decoder's size pre-scan loop forever).
  Bytes block = bytesOf("bvx2");
  // With the magic these bytes make a full 32-byte header, so the rejection comes from the zero
  // header size and not from missing input.
  block.insert(block.end(), 28, 0);
  EXPECT_EQ(decodeError(stream({block})), LzfseErrorCode::invalid);
}

TEST(LzfseDecoder, OutputLimitStopsDecompressionBombs) {
  const Bytes zeros(1000000, 0);
  const Bytes s = lzfseEncode(zeros);
  EXPECT_LT(s.size(), 1000u);
  // The limit is inclusive: output of exactly that size passes, and one byte less in the limit
  // fails.
  EXPECT_EQ(lzfseDecode(s, zeros.size()), zeros);
  EXPECT_EQ(testing::lzfseErrorOf([&] { (void)lzfseDecode(s, zeros.size() - 1); }), LzfseErrorCode::outputTooLarge);
  const Bytes raw = stream({rawBlock(Bytes(100, 1))});
  EXPECT_EQ(testing::lzfseErrorOf([&] { (void)lzfseDecode(raw, 99); }), LzfseErrorCode::outputTooLarge);
}

// A stream with every block type, small enough to try each prefix and many corruptions.
Bytes everyBlockType() {
  const Bytes json = testing::jsonLikeBytes(6000, 9);
  const Bytes v2 = lzfseEncode(json);  // bvx2 ... bvx$
  // Drops the encoder's four-byte end marker, since stream() adds the only one and toV1 would copy
  // it as payload.
  Bytes v2Only(v2.begin(), v2.end() - 4);
  const Bytes small = testing::jsonLikeBytes(900, 10);
  const Bytes lzvn = lzfseEncode(small);
  return stream({rawBlock(bytesOf("raw block ")), Bytes(lzvn.begin(), lzvn.end() - 4), v2Only, toV1(v2Only)});
}

TEST(LzfseDecoder, EveryPrefixIsTruncated) {
  const Bytes s = everyBlockType();
  ASSERT_EQ(lzfseDecode(s).size(), 10 + 900 + 6000 + 6000u);
  // The range covers the empty input and also cuts that fall exactly between two blocks; those are
  // truncated too, because the end marker is still to come.
  for (std::size_t size = 0; size < s.size(); ++size) {
    ASSERT_EQ(decodeError(Bytes(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(size))), LzfseErrorCode::truncated)
        << "prefix of " << size << " bytes";
  }
}

TEST(LzfseDecoder, CorruptedStreamsFailCleanly) {
  // Any outcome is fine except a crash or a foreign exception; the sanitizer build checks that
  // no byte outside the buffers is touched.
  const Bytes s = everyBlockType();
  // The fixed seed gives the same corruptions on each run, so a failing round can be repeated.
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    Bytes c = s;
    // One to three bit flips per round. Two may hit the same bit and cancel out, which is harmless
    // because a successful decode is also accepted.
    for (int flips = 1 + static_cast<int>(rng() % 3); flips > 0; --flips) {
      c[rng() % c.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    // The 16 MiB limit keeps a corrupted size field from asking for huge output. Only Error is
    // caught, so an exception of an unrelated type leaves the test body and fails the test.
    try {
      (void)lzfseDecode(c, 1u << 24);
    } catch (const Error& e) {
      ASSERT_EQ(e.domain(), kLzfseErrorDomain);
    }
  }
}

}  // namespace
}  // namespace ravelind
