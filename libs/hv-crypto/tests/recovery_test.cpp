/*
 * Checks the written form of a 16-byte recovery secret and the keys derived from it. Formatting
 * gives 26 data symbols of 5 bits and 2 check symbols, in groups of four; parsing undoes this,
 * forgiving case, separators and look-alike letters, but reports a wrong length, a foreign
 * character and a failed check as different errors. The expected values are rebuilt here from
 * lower-level hash and HKDF calls or written out as literals, so a change of format that would
 * make codes already written down unreadable fails.
 */
#include <hv/crypto/hash.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/crypto/recovery.hpp>

#include "hkdf.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace hv::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

// A symbol's position is its value, 0 to 31. I, L, O and U are left out; the first three are read
// as digits when parsing, while U is refused.
constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

RecoverySecret secret_of(const Bytes& b) { return RecoverySecret(testing::fixed<16>(b)); }

std::string strip_dashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

TEST(CryptoRecoveryCode, FormatOfExtremeSecrets) {
  RecoverySecret zero = secret_of(Bytes(16, 0));
  auto zc = compute_recovery_checksum(zero);
  // The check symbols computed here from the label transcript and BLAKE3.
  Bytes input = from_hex("0000000000000013");
  std::string label = "hv/recovery-code/v1";
  input.insert(input.end(), label.begin(), label.end());
  input.resize(input.size() + 16, 0);
  ASSERT_EQ(input.size(), 43u);
  Digest32 d = hash_bytes(input);
  // The check is the first 10 bits of the digest, 5 per symbol. For the code ending in J4 below,
  // the first byte is 0x91: 0x91 >> 3 is 18, which is J, and its low 3 bits, 001, followed by two
  // zero bits of the next byte give 4.
  EXPECT_EQ(zc[0], d[0] >> 3);
  EXPECT_EQ(zc[1], ((d[0] & 7) << 2) | (d[1] >> 6));
  std::string code = format_recovery_code(zero);
  EXPECT_EQ(code,
            std::string("0000-0000-0000-0000-0000-0000-00") + kAlphabet[zc[0]] + kAlphabet[zc[1]]);
  // The check symbols of the same bytes hashed outside this code base (b3sum).
  EXPECT_EQ(code, "0000-0000-0000-0000-0000-0000-00J4");

  std::string ff = format_recovery_code(secret_of(Bytes(16, 0xFF)));
  // 28 symbols and 6 dashes.
  ASSERT_EQ(ff.size(), 34u);
  std::string symbols = strip_dashes(ff);
  // 26 symbols hold 130 bits, two more than the secret, so the first one carries only the top 3
  // bits: 7 at most, even with all bits set.
  EXPECT_EQ(symbols.substr(0, 26), "7" + std::string(25, 'Z'));
  for (std::size_t pos : {4u, 9u, 14u, 19u, 24u, 29u}) EXPECT_EQ(ff[pos], '-');

  // Big-endian digit order: the secret 1 ends its data symbols with "1".
  Bytes one(16, 0);
  one[15] = 1;
  EXPECT_EQ(strip_dashes(format_recovery_code(secret_of(one))).substr(0, 26),
            std::string(25, '0') + "1");
  Bytes top(16, 0);
  top[0] = 0x80;  // 2^127 = 4 * 32^25 + 0: first symbol 4
  EXPECT_EQ(strip_dashes(format_recovery_code(secret_of(top))).substr(0, 26),
            "4" + std::string(25, '0'));
}

TEST(CryptoRecoveryCode, TolerantParsingReadsBackTheSecret) {
  Bytes raw = from_hex("8f3a01c2d45e6b7f9a0b1c2d3e4f5061");
  RecoverySecret secret = secret_of(raw);
  const std::string code = format_recovery_code(secret);
  std::string lower = code;
  // The cast to unsigned char is needed because std::tolower is undefined for a negative char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  std::string spaced;
  for (char c : strip_dashes(code)) {
    spaced += c;
    spaced += " \t";
  }
  std::string nbsp = "\xC2\xA0" + code + "\xE3\x80\x80\n";  // no-break space, ideographic space
  std::vector<std::string> forms = {code,   lower, strip_dashes(code),
                                    spaced, nbsp,  "--" + code + "--"};
  // Look-alikes: put I/L for 1 and O for 0 where the code has them.
  std::string alike = code;
  bool replaced = false;
  for (char& c : alike) {
    if (c == '1') {
      c = 'I';
      replaced = true;
    } else if (c == '0') {
      c = 'o';
      replaced = true;
    }
  }
  // A code with neither digit would only repeat the plain form.
  if (replaced) forms.push_back(alike);
  for (const auto& f : forms) {
    auto r = parse_recovery_code(f);
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(to_hex(r->bytes()), to_hex(raw)) << f;
  }
  // Round trip for many random secrets, with L and I substitutions.
  for (int i = 0; i < 200; ++i) {
    auto s = generate_recovery_secret();
    ASSERT_TRUE(s);
    std::string c = format_recovery_code(*s);
    // The two spare bits are zero in any formatted code, so the first symbol stays in 0 to 7; in
    // ASCII every letter sorts above '7'.
    EXPECT_LE(c[0], '7');
    std::replace(c.begin(), c.end(), '1', (i % 2) ? 'L' : 'i');
    auto back = parse_recovery_code(c);
    ASSERT_TRUE(back) << c;
    EXPECT_EQ(to_hex(back->bytes()), to_hex(s->bytes()));
  }
}

TEST(CryptoRecoveryCode, ParsingErrors) {
  const std::string code = format_recovery_code(secret_of(Bytes(16, 0x5c)));
  const std::string symbols = strip_dashes(code);
  // Indexes count symbols without dashes: 0 to 25 are data, 26 and 27 the check.
  auto with_symbol = [&](std::size_t i, char c) {
    std::string s = symbols;
    s[i] = c;
    return s;
  };
  // A data symbol changed to another value: mismatch (the 10-bit check of
  // this fixed code is known not to collide for this change).
  std::string changed = with_symbol(10, symbols[10] == 'A' ? 'B' : 'A');
  // Choosing between A and B makes sure the symbol really changes, whatever it was.
  std::string changed_check = with_symbol(27, symbols[27] == 'A' ? 'B' : 'A');
  struct Case {
    std::string text;
    RecoveryCodeError want;
  };
  // The rows also fix which error wins. A 29th valid symbol ends parsing with WrongLength before
  // the "!" behind it is seen, while a "!" straight after 28 symbols is an invalid character. The
  // underscore and the overlong space are inserted, not swapped in, so 28 good symbols remain and
  // only the extra bytes can be at fault. A first symbol of 8 or more would need a 129th bit; that
  // is reported as a checksum mismatch, not as a bad character.
  const Case cases[] = {
      {"", RecoveryCodeError::WrongLength},
      {" - \t", RecoveryCodeError::WrongLength},
      {symbols.substr(0, 27), RecoveryCodeError::WrongLength},
      {symbols + "0", RecoveryCodeError::WrongLength},
      {symbols + "0!", RecoveryCodeError::WrongLength},
      {symbols + "!", RecoveryCodeError::InvalidCharacter},
      {with_symbol(3, 'U'), RecoveryCodeError::InvalidCharacter},
      {with_symbol(3, 'u'), RecoveryCodeError::InvalidCharacter},
      {"!" + symbols.substr(1), RecoveryCodeError::InvalidCharacter},
      {symbols.substr(0, 5) + "\xD0\x90" + symbols.substr(6), RecoveryCodeError::InvalidCharacter},
      {symbols.substr(0, 5) + "_" + symbols.substr(5), RecoveryCodeError::InvalidCharacter},
      {symbols.substr(0, 5) + "\xC1\x81" + symbols.substr(6),  // overlong 'A'
       RecoveryCodeError::InvalidCharacter},
      {symbols.substr(0, 5) + "\xE0\x80\xA0" + symbols.substr(5),  // overlong space
       RecoveryCodeError::InvalidCharacter},
      {symbols + "\xC2", RecoveryCodeError::InvalidCharacter},     // cut-off sequence
      {symbols.substr(0, 5) + "\xEF\xBC\xA1" + symbols.substr(6),  // full-width A
       RecoveryCodeError::InvalidCharacter},
      {with_symbol(0, '8'), RecoveryCodeError::ChecksumMismatch},
      {with_symbol(0, 'Z'), RecoveryCodeError::ChecksumMismatch},
      {changed, RecoveryCodeError::ChecksumMismatch},
      {changed_check, RecoveryCodeError::ChecksumMismatch},
  };
  for (const auto& c : cases) {
    auto r = parse_recovery_code(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
  }
}

TEST(CryptoRecoveryKeys, DeterministicAndFromTheDocumentedChain) {
  Bytes raw = from_hex("00112233445566778899aabbccddeeff");
  auto a = derive_recovery_keys(secret_of(raw));
  auto b = derive_recovery_keys(secret_of(raw));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->signing.public_key(), b->signing.public_key());
  EXPECT_EQ(to_hex(a->agreement.bytes()), to_hex(b->agreement.bytes()));
  // Differs from the first secret in its lowest bit only.
  auto c = derive_recovery_keys(secret_of(from_hex("00112233445566778899aabbccddeefe")));
  ASSERT_TRUE(c);
  EXPECT_NE(a->signing.public_key(), c->signing.public_key());

  // root = HKDF(salt, secret, "halvorium/v1/recovery"); seed and agreement
  // are sub-keys of the root.
  std::array<std::uint8_t, 32> prk, root_bytes;
  // The root is built with plain HKDF calls because the secret has 16 bytes, and load_secret_key,
  // which derive_subkey's input comes from, takes exactly 32.
  detail::hkdf_extract(as_bytes(kHkdfSalt), raw, prk);
  ASSERT_TRUE(detail::hkdf_expand(prk, as_bytes(kPurposeRecovery), root_bytes));
  auto root = load_secret_key(root_bytes);
  ASSERT_TRUE(root);
  auto seed = derive_subkey(*root, kPurposeRecoverySigning);
  auto agreement = derive_subkey(*root, kPurposeRecoveryAgreement);
  ASSERT_TRUE(seed && agreement);
  // Compares the private halves, so both purposes must match the chain and cannot be swapped.
  EXPECT_EQ(to_hex(a->signing.seed()), to_hex(seed->bytes()));
  EXPECT_EQ(to_hex(a->agreement.bytes()), to_hex(agreement->bytes()));
}

}  // namespace
}  // namespace hv::crypto
