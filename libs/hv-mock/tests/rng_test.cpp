// The demo generator's random source: the ChaCha core against published
// keystreams (RFC 8439 for 20 rounds, the ChaCha8 test vectors of the
// original 64-bit-nonce layout), against an independent ChaCha20 (Python's
// cryptography), PCG32 against its reference demo output, and the draw
// primitives.

#include "rng.hpp"
#include <hv/test_support/process.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace hv::mock::detail {
namespace {

// Each byte becomes two lowercase digits, high nibble first, so 0x3e gives "3e". The case matters
// because the result is compared as text with lowercase vectors and with Python's bytes.hex().
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const std::uint8_t b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Reads the key as eight little-endian words, so bytes 00 01 02 03 become 0x03020100. Each byte is
// widened to 32 unsigned bits before its shift; a plain uint8_t would promote to signed int, and a
// byte of 0x80 or more shifted by 24 would not fit there.
std::array<std::uint32_t, 8> key_of(std::span<const std::uint8_t, 32> bytes) {
  std::array<std::uint32_t, 8> key{};
  for (std::size_t i = 0; i < 8; ++i) {
    key[i] = std::uint32_t{bytes[4 * i]} | (std::uint32_t{bytes[4 * i + 1]} << 8) |
             (std::uint32_t{bytes[4 * i + 2]} << 16) | (std::uint32_t{bytes[4 * i + 3]} << 24);
  }
  return key;
}

TEST(ChaCha, Rfc8439BlockFunction) {
  // RFC 8439 section 2.3.2: key 00 01 .. 1f, counter 1, nonce
  // 00:00:00:09:00:00:00:4a:00:00:00:00.
  std::array<std::uint8_t, 32> key_bytes{};
  for (std::size_t i = 0; i < 32; ++i) key_bytes[i] = static_cast<std::uint8_t>(i);
  // State words 12 to 15: the block counter, then the nonce in little-endian words, which is why
  // its bytes 00 00 00 09 appear as 0x09000000.
  const std::array<std::uint32_t, 4> words{1U, 0x09000000U, 0x4a000000U, 0U};
  // The last argument counts double rounds: 10 stands for the 20 rounds of the RFC, and the
  // ChaCha8 tests below pass 4.
  EXPECT_EQ(hex(chacha_block(key_of(key_bytes), words, 10)),
            "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
            "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
  // RFC 8439 appendix A.1, test vector 1: all-zero key, nonce and counter.
  const std::array<std::uint32_t, 8> zero_key{};
  const std::array<std::uint32_t, 4> zero_words{};
  EXPECT_EQ(hex(chacha_block(zero_key, zero_words, 10)),
            "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
            "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

TEST(ChaCha, EightRoundKeystreamVector) {
  // ChaCha8, 256-bit all-zero key, all-zero 64-bit nonce, block counter 0 and
  // 1: the published keystream of the original ChaCha layout.
  const std::array<std::uint32_t, 8> key{};
  const std::array<std::uint32_t, 4> block0{};
  // In this layout the counter fills words 12 and 13 and the nonce words 14 and 15, so the second
  // block differs from the first in its lowest counter word alone.
  const std::array<std::uint32_t, 4> block1{1U, 0U, 0U, 0U};
  EXPECT_EQ(hex(chacha_block(key, block0, 4)),
            "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
            "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42");
  EXPECT_EQ(hex(chacha_block(key, block1, 4)),
            "d2aefa0deaa5c151bf0adb6c01f2a5adc0fd581259f9a2aadcf20f8fd566a26b"
            "5032ec38bbc5da98ee0c6f568b872a65a08abf251deb21bb4b56e5d8821e68aa");
}

TEST(ChaCha, TwentyRoundsAgreeWithIndependentImplementation) {
  // Keystream of Python's cryptography ChaCha20 (its 16-byte nonce is the
  // 32-bit counter and the 96-bit nonce, words 12 to 15 little-endian).
  const std::string script_path =
      "/tmp/hv-mock-chacha-" + std::to_string(static_cast<long>(getpid())) + ".py";
  {
    // The enclosing block ends the stream's life, which flushes and closes the script before the
    // interpreter opens it.
    std::ofstream script(script_path);
    script << "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms\n"
              "for i in range(4):\n"
              "    key = bytes((i * 37 + j * 11) % 256 for j in range(32))\n"
              "    nonce = bytes((i * 91 + j * 5 + 3) % 256 for j in range(16))\n"
              "    enc = Cipher(algorithms.ChaCha20(key, nonce), None).encryptor()\n"
              "    print(enc.update(bytes(64)).hex())\n";
  }
  const std::string cmd = std::string(HV_PYTHON3) + " " + script_path;
  int status = -1;
  const std::string out = test_support::run_command(cmd, &status);
  // A failed EXPECT does not leave the test, so the script is still removed when the command
  // fails.
  EXPECT_EQ(status, 0);
  std::remove(script_path.c_str());

  std::string expected;
  // These formulas repeat those in the script and must change together with them. For i = 3 the
  // last key byte is (111 + 341) % 256 = 196 on both sides.
  for (unsigned i = 0; i < 4; ++i) {
    std::array<std::uint8_t, 32> key_bytes{};
    for (unsigned j = 0; j < 32; ++j)
      key_bytes[j] = static_cast<std::uint8_t>((i * 37 + j * 11) % 256);
    std::array<std::uint8_t, 16> nonce{};
    for (unsigned j = 0; j < 16; ++j)
      nonce[j] = static_cast<std::uint8_t>((i * 91 + j * 5 + 3) % 256);
    std::array<std::uint32_t, 4> words{};
    // For i = 0 the first four nonce bytes are 3, 8, 13 and 18, so the counter word is 0x120d0803.
    // A nonzero start shows that the whole word is taken from the input.
    for (std::size_t w = 0; w < 4; ++w) {
      words[w] = std::uint32_t{nonce[4 * w]} | (std::uint32_t{nonce[4 * w + 1]} << 8) |
                 (std::uint32_t{nonce[4 * w + 2]} << 16) | (std::uint32_t{nonce[4 * w + 3]} << 24);
    }
    // Python's print ends every line with a newline, so each block adds one here; the comparison
    // is exact, including the final newline.
    expected += hex(chacha_block(key_of(key_bytes), words, 10)) + "\n";
  }
  EXPECT_EQ(out, expected);
}

TEST(Pcg32, ReferenceDemoOutput) {
  // The PCG reference demo: pcg32_srandom_r(42, 54).
  Pcg32 pcg(42, 54);
  const std::array<std::uint32_t, 6> expected{0xa15c02b7U, 0x7b47f409U, 0xba1d3330U,
                                              0x83d2f293U, 0xbfa4784bU, 0xcbed606eU};
  // Every call advances the generator, so the six values must match in this order.
  for (const std::uint32_t e : expected) EXPECT_EQ(pcg.next(), e);
}

TEST(DemoRng, KeyIsEightPcgStepsAndStreamIsChaCha8FromBlockZero) {
  const std::uint64_t seed = 0x48414C564F52494DULL;
  Pcg32 pcg(seed, Pcg32::kDemoStream);
  std::array<std::uint32_t, 8> key{};
  // The reference is needed to write into the array. Draw order is part of the seed's meaning: the
  // first PCG output becomes key word 0.
  for (auto& w : key) w = pcg.next();
  std::string expected;
  // Three blocks of 16 words equal the 48 draws below, so the generator has to cross from one
  // block to the next twice, after words 16 and 32.
  for (std::uint32_t block = 0; block < 3; ++block) {
    const std::array<std::uint32_t, 4> words{block, 0U, 0U, 0U};
    expected += hex(chacha_block(key, words, 4));
  }
  DemoRng rng(seed);
  std::string got;
  for (int i = 0; i < 48; ++i) {
    const std::uint32_t w = rng.next_u32();
    // Split low byte first, the order in which chacha_block serializes its words; otherwise the
    // two hex strings could not be compared.
    const std::array<std::uint8_t, 4> le{
        static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
        static_cast<std::uint8_t>(w >> 16), static_cast<std::uint8_t>(w >> 24)};
    got += hex(le);
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(rng.words_drawn(), 48u);
  // A 64-bit value is two words, the low one first.
  DemoRng a(seed);
  DemoRng b(seed);
  const std::uint64_t lo = a.next_u32();
  const std::uint64_t hi = a.next_u32();
  EXPECT_EQ(b.next_u64(), lo | (hi << 32));
}

TEST(DemoRng, PrimitivesStayInRangeAndCoverIt) {
  DemoRng rng(7);
  std::map<std::int64_t, int> seen;
  for (int i = 0; i < 4000; ++i) {
    const std::uint64_t u = rng.uniform(1, 6);
    ASSERT_GE(u, 1u);
    ASSERT_LE(u, 6u);
    const std::int64_t s = rng.uniform_signed(-20, 20);
    ASSERT_GE(s, -20);
    ASSERT_LE(s, 20);
    ++seen[s];
    const double r = rng.real(-1.5, 1.5);
    ASSERT_GE(r, -1.5);
    // The real range excludes its upper end, while both integer ranges above include theirs.
    ASSERT_LT(r, 1.5);
    // This bound is larger than 2^32, so a single 32-bit word could not cover the range.
    ASSERT_LT(rng.below(10'000'000'000ULL), 10'000'000'000ULL);
  }
  // From -20 to 20 there are 41 values, each expected about 98 times in 4000 draws. The fixed seed
  // makes the outcome repeatable.
  EXPECT_EQ(seen.size(), 41u);
  EXPECT_EQ(rng.uniform(5, 5), 5u);
  EXPECT_EQ(rng.below(1), 0u);

  // chance(1) draws nothing; chance(p < 1) draws.
  const std::uint64_t before = rng.words_drawn();
  EXPECT_TRUE(rng.chance(1.0));
  EXPECT_EQ(rng.words_drawn(), before);
  // A probability of zero still consumes randomness, which the counter check after it confirms;
  // only the certain case above skips the draw.
  EXPECT_FALSE(rng.chance(0.0));
  EXPECT_GT(rng.words_drawn(), before);

  int heads = 0;
  int hits = 0;
  for (int i = 0; i < 10000; ++i) {
    heads += rng.coin() ? 1 : 0;
    hits += rng.chance(0.3) ? 1 : 0;
  }
  // The standard deviation is 50 for the coin and about 46 for p = 0.3, so a tolerance of 300 is
  // roughly six deviations wide.
  EXPECT_NEAR(heads, 5000, 300);
  EXPECT_NEAR(hits, 3000, 300);
}

TEST(DemoRng, UuidBitsAndWeightedPick) {
  DemoRng rng(11);
  for (int i = 0; i < 100; ++i) {
    const hv::Uuid id = rng.uuid_v4();
    // The high nibble of byte 6 holds the UUID version, 4. The top two bits of byte 8 hold the
    // variant, binary 10, hence the 2.
    EXPECT_EQ(id.bytes[6] >> 4, 4);
    EXPECT_EQ(id.bytes[8] >> 6, 2);
  }
  // The weights add up to 10, so 10000 picks should give about 3000, 0, 1000 and 6000. The zero
  // weight in the middle checks that such an entry is skipped without shifting its neighbours.
  const std::array<std::uint32_t, 4> weights{3, 0, 1, 6};
  std::array<int, 4> counts{};
  for (int i = 0; i < 10000; ++i) ++counts[rng.pick_weighted(weights)];
  EXPECT_EQ(counts[1], 0);
  EXPECT_NEAR(counts[0], 3000, 250);
  EXPECT_NEAR(counts[2], 1000, 200);
  EXPECT_NEAR(counts[3], 6000, 250);
}

TEST(DemoRng, WipeClearsKeyCounterAndBuffer) {
  DemoRng rng(1);
  (void)rng.next_u32();
  // A word was drawn before the wipe, so a leftover buffer or an advanced counter would show up in
  // the next draw.
  rng.wipe();
  // Now ChaCha8 under the all-zero key from block 0: its first word is the
  // little-endian 3e 00 ef 2f of the vector above.
  EXPECT_EQ(rng.next_u32(), 0x2fef003eU);
}

}  // namespace
}  // namespace hv::mock::detail
