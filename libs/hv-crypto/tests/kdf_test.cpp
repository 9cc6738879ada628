/*
 * Checks key derivation from both ends: HKDF-SHA256, which turns one key into labelled sub-keys,
 * and Argon2id, which turns a passphrase into a key. Results are compared as hex text with
 * published vectors, with Python's `cryptography` and, where installed, with the `argon2` tool, so
 * an error shared by the library and its own helpers would still show. The Argon2id tests separate
 * two layers of refusal, the policy bounds passed by the caller and the limits of the algorithm.
 * The last test covers the normalisation that a passphrase goes through before it is hashed.
 */
#include <hv/crypto/kdf.hpp>

#include "hkdf.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

namespace hv::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

std::string key_hex(const SecretKey32& k) { return to_hex(k.bytes()); }

// The normalised text (the test compares it; the library hands it out in a
// wiping buffer only).
std::string normalized(std::string_view text) {
  auto normal = normalize_passphrase(text);
  // A failure becomes the word "error", so it shows up as a readable mismatch in the comparisons
  // below; none of the texts tested normalises to that word.
  if (!normal) return "error";
  return std::string(normal->as_string_view());
}

TEST(CryptoHkdf, WycheproofSha256) {
  auto v = testing::load_vectors("wycheproof_hkdf_sha256_test.json");
  int checked = 0;
  for (const auto& g : v["testGroups"]) {
    for (const auto& t : g["tests"]) {
      Bytes ikm = from_hex(t["ikm"].get<std::string>());
      Bytes salt = from_hex(t["salt"].get<std::string>());
      Bytes info = from_hex(t["info"].get<std::string>());
      std::size_t size = t["size"];
      std::array<std::uint8_t, 32> prk;
      detail::hkdf_extract(salt, ikm, prk);
      Bytes okm(size);
      // Expand can give at most 255 blocks of 32 bytes, 8160 in all, so it has a result to check,
      // while the extract step above has none that is looked at.
      bool ok = detail::hkdf_expand(prk, info, okm);
      if (t["result"] == "valid") {
        ASSERT_TRUE(ok) << t["tcId"];
        EXPECT_EQ(to_hex(okm), t["okm"].get<std::string>()) << t["tcId"];
      } else {
        EXPECT_FALSE(ok) << t["tcId"];
      }
      ++checked;
    }
  }
  // Without this a vector file with no groups would pass, since the loops would then compare
  // nothing.
  EXPECT_GT(checked, 50);
}

TEST(CryptoSubkey, IsHkdfUnderTheFixedSaltAndLabel) {
  SecretKey32 key =
      testing::key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  auto a = derive_subkey(key, kPurposeKeyId);
  auto b = derive_subkey(key, kPurposeKeyId);
  auto c = derive_subkey(key, kPurposeSqlcipher);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(key_hex(*a), key_hex(*b));
  // Only the purpose label differs between the two, and that alone must separate the keys.
  EXPECT_NE(key_hex(*a), key_hex(*c));
  // The same derivation by an independent implementation.
  std::string script =
      std::string(HV_PYTHON3) +
      " -c \"from cryptography.hazmat.primitives.kdf.hkdf import HKDF;"
      "from cryptography.hazmat.primitives import hashes;"
      "import sys;"
      "k=bytes(range(32));"
      "[print(HKDF(hashes.SHA256(),32,b'tessaly/kdfsalt/2',l.encode()).derive(k).hex())"
      " for l in sys.argv[1:]]\" halvorium/v1/key-id halvorium/v1/sqlcipher";
  // The script spells out the salt and both labels and rebuilds the key as bytes 0 to 31, so a
  // changed constant in the library, which would change the derived keys, fails here. It prints
  // one line per label in argument order, hence a, then c.
  int status = 0;
  std::string out = testing::run_command(script, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out, key_hex(*a) + "\n" + key_hex(*c) + "\n");
}

TEST(CryptoKdfParams, BoundsCheckedInOrder) {
  const auto& p = kSlotKdfPolicy;
  struct Case {
    SlotKdf kdf;
    const char* fails;  // nullptr: accepted
  };
  // Values are memory in KiB, iterations, parallelism. The rows sit on each bound and one step
  // past it: 19456 passes and 19455 fails, 10 iterations pass and 11 fail. The last two break
  // several bounds at once and fix the order of the checks: {19455, 11, 9} is reported as memory,
  // {65536, 11, 9} as iterations.
  const Case cases[] = {
      {{19456, 2, 1}, nullptr},      {{1048576, 10, 8}, nullptr},    {{65536, 3, 4}, nullptr},
      {{19455, 2, 1}, "memory"},     {{1048577, 2, 1}, "memory"},    {{65536, 11, 4}, "iterations"},
      {{65536, 1, 4}, "iterations"}, {{65536, 3, 9}, "parallelism"}, {{65536, 3, 0}, "parallelism"},
      {{19455, 11, 9}, "memory"},    {{65536, 11, 9}, "iterations"},
  };
  for (const auto& c : cases) {
    auto r = check_kdf_params(c.kdf, p.minimum, p.maximum);
    if (c.fails == nullptr) {
      EXPECT_TRUE(r) << c.kdf.memory_kib << "/" << c.kdf.iterations << "/" << c.kdf.parallelism;
    } else {
      ASSERT_FALSE(r) << c.fails;
      EXPECT_EQ(r.error(), CryptoError::kdf_parameter(c.fails));
      // derive_passphrase_key refuses the same way before any work.
      Bytes salt(16, 1);
      auto d = derive_passphrase_key("pass", testing::fixed<16>(salt), c.kdf, p.minimum, p.maximum);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error(), CryptoError::kdf_parameter(c.fails));
    }
  }
}

TEST(CryptoPassphraseKey, LimitsOfArgon2ItselfAreInvalid) {
  // The policy is opened this wide so that it accepts every case below; the refusal can then only
  // come from the derivation's own check of Argon2's limits.
  const SlotKdf wide_min{0, 0, 0}, wide_max{0xFFFFFFFFu, 100, 0xFFFFFFFFu};
  // Each row breaks one limit. Argon2 needs 8 KiB per lane, so 9 lanes need 72 and 64 is too
  // little. The last row asks for 2^24 lanes, one above the maximum, with enough memory for them,
  // so the lane count alone is at fault.
  const SlotKdf cases[] = {
      {64, 0, 1},                    // no passes
      {7, 1, 1},                     // under 8 KiB
      {64, 1, 0},                    // no lanes
      {64, 1, 9},                    // memory under 8 per lane
      {0xFFFFFFFFu, 1, 0x1000000u},  // too many lanes
  };
  Bytes salt(16, 2);
  for (const auto& kdf : cases) {
    EXPECT_TRUE(check_kdf_params(kdf, wide_min, wide_max));
    auto r = derive_passphrase_key("pw", testing::fixed<16>(salt), kdf, wide_min, wide_max);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CryptoError::kdf_parameter("invalid"));
  }
}

// Cross-checked with the reference `argon2` command line tool and with
// Python's `cryptography` (the tool refuses an empty password).
TEST(CryptoPassphraseKey, MatchesReferenceArgon2id) {
  // When the tool is absent its comparison is skipped; a case above 256 KiB is then checked only
  // for success.
  const bool have_cli = std::system("command -v argon2 >/dev/null 2>&1") == 0;
  // The floor lies far below the slot policy's minimum, which would refuse the cheap cases.
  const SlotKdf lo{8, 1, 1}, hi{1048576, 10, 8};
  struct Case {
    std::string passphrase;
    SlotKdf kdf;
  };
  // These texts are already in NFKC form. The outside tools hash the bytes as given, so a text
  // that normalisation changes would give them another key.
  const Case cases[] = {
      {"correct horse battery staple", {64, 1, 1}},
      {"correct horse battery staple", {256, 2, 2}},
      {"", {32, 1, 4}},
      {"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C 12", {128, 3, 3}},
      {"x", kSlotKdfPolicy.default_kdf},  // the application's default, with 4 threads
  };
  const std::string salt_text = "0123456789abcdef";
  const Bytes salt(salt_text.begin(), salt_text.end());
  for (const auto& c : cases) {
    auto key = derive_passphrase_key(c.passphrase, testing::fixed<16>(salt), c.kdf, lo, hi);
    ASSERT_TRUE(key) << c.passphrase;
    const std::string want = key_hex(*key);
    if (have_cli && !c.passphrase.empty()) {
      // The passphrase is pasted between single quotes for the shell, so a case must not contain
      // one. The Python command gets it as hex and has no such limit.
      std::string cmd = "printf '%s' '" + c.passphrase + "' | argon2 " + salt_text +
                        " -id -r -l 32 -t " + std::to_string(c.kdf.iterations) + " -k " +
                        std::to_string(c.kdf.memory_kib) + " -p " +
                        std::to_string(c.kdf.parallelism);
      EXPECT_EQ(testing::run_command(cmd).substr(0, 64), want) << cmd;
    }
    if (c.kdf.memory_kib <= 256) {
      std::string cmd = std::string(HV_PYTHON3) +
                        " -c \"import sys;"
                        "from cryptography.hazmat.primitives.kdf.argon2 import Argon2id;"
                        "print(Argon2id(salt=sys.argv[1].encode(),length=32,"
                        "iterations=int(sys.argv[2]),memory_cost=int(sys.argv[3]),"
                        "lanes=int(sys.argv[4])).derive(bytes.fromhex(sys.argv[5])).hex())\" " +
                        salt_text + " " + std::to_string(c.kdf.iterations) + " " +
                        std::to_string(c.kdf.memory_kib) + " " + std::to_string(c.kdf.parallelism) +
                        " '" + to_hex(as_bytes(c.passphrase)) + "'";
      EXPECT_EQ(testing::run_command(cmd).substr(0, 64), want) << cmd;
    }
  }
}

TEST(CryptoPassphraseKey, NormalisesToNfkcBeforeDerivation) {
  const SlotKdf kdf{32, 1, 1}, lo{8, 1, 1}, hi{1024, 4, 4};
  Bytes salt(16, 9);
  auto derive = [&](std::string_view p) {
    auto k = derive_passphrase_key(p, testing::fixed<16>(salt), kdf, lo, hi);
    return k ? key_hex(*k) : std::string("error");
  };
  struct Case {
    const char* a;
    const char* b;
  };
  // One literal is split because a hex escape takes in every hex digit after it: \xA2 followed
  // directly by c would be read as a single escape.
  const Case same[] = {
      {"caf\xC3\xA9 noir", "cafe\xCC\x81 noir"},  // precomposed against combining mark
      {"\xEF\xBC\xA1\xEF\xBC\xA2"
       "c",
       "ABc"},                           // full-width Latin against ASCII
      {"\xEF\xAC\x81le", "file"},        // the ligature fi
      {"\xD0\x99", "\xD0\x98\xCC\x86"},  // Cyrillic short I, composed
  };
  for (const auto& c : same) {
    EXPECT_EQ(normalized(c.a), normalized(c.b));
    EXPECT_EQ(derive(c.a), derive(c.b)) << c.a;
  }
  // Also shows that these settings do derive a key: two failures would both read "error" and
  // compare equal.
  EXPECT_NE(derive("abc"), derive("abd"));
  EXPECT_EQ(normalized(""), "");
  EXPECT_EQ(normalized("plain ascii"), "plain ascii");
  // The pairs above would match under a decomposing form too; this fixes the composed one.
  EXPECT_EQ(normalized("cafe\xCC\x81"), "caf\xC3\xA9");
  // U+FDFA is 18 characters under NFKC: ten of them outgrow the first output
  // buffer, and the text must still come back normalised, not as typed.
  const std::string ligature = "\xEF\xB7\xBA";
  // One ligature grows from 3 bytes to 33 (15 letters of 2 bytes and 3 spaces), so ten of them
  // grow from 30 bytes to 330.
  const std::string expanded = [] {
    Bytes b =
        testing::from_hex("d8b5d984d98920d8a7d984d984d98720d8b9d984d98ad98720d988d8b3d984d985");
    return std::string(b.begin(), b.end());
  }();
  std::string ten, ten_expanded;
  for (int i = 0; i < 10; ++i) {
    ten += ligature;
    ten_expanded += expanded;
  }
  EXPECT_EQ(normalized(ligature), expanded);
  EXPECT_EQ(normalized(ten), ten_expanded);
  EXPECT_EQ(derive(ten), derive(ten_expanded));
  // Malformed UTF-8 does not fail: each bad sequence reads as U+FFFD.
  EXPECT_EQ(normalized("a\xFF"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace hv::crypto
