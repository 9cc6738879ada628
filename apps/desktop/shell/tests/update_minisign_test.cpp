// The minisign verifier, against the minisign tool as the oracle: keys and signatures made by the
// tool verify, every damaged one is refused with the reason, and `minisign -V` agrees on each.

#include <gtest/gtest.h>

#include <functional>

#include "hv/shell/generated_config.hpp"
#include "hv/shell/updates/minisign.hpp"
#include "hv/shell/updates/update_state.hpp"
#include "update_test_support.hpp"

namespace hv::shell {
namespace {

using test::TempDir;

// A final newline yields no extra empty line, and empty text yields an empty list. A four-line
// signature file therefore gives indexes 0 to 3.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Every line gets a newline, the last one too, so splitting and joining restores a text that ends
// in one. A text without a final newline would gain it.
std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// Changes the decoded bytes of one base64 line of a signature file.
std::string edit_line_bytes(const std::string& sig_text, std::size_t line,
                            const std::function<void(std::vector<std::uint8_t>&)>& edit) {
  auto lines = split_lines(sig_text);
  // Only a line that holds valid base64 may be named here: indexes 1 and 3 of a signature file,
  // since 0 and 2 are comments. A missing line throws from at(), but a failed decode has no value
  // to dereference.
  auto bytes = *hv::base64_decode_strict(lines.at(line));
  edit(bytes);
  lines[line] = hv::base64_encode(bytes);
  return join_lines(lines);
}

TEST(Minisign, ConfiguredKeyIsAMinisignPublicKey) {
  const auto key = decode_minisign_public_key(UpdateSite::built_in().public_key);
  ASSERT_TRUE(key);
  // minisign shows the key id as the hexadecimal of its little-endian value.
  std::string shown;
  // Room for two hexadecimal digits and the terminating null that snprintf writes.
  char buf[3];
  // Walks from the last byte to the first, since the shown id is in reverse byte order. The test
  // happens before the decrement, so index 0 is still visited and the unsigned counter is not used
  // after it wraps.
  for (std::size_t i = key->key_id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", key->key_id[i]);
    shown += buf;
  }
  // The configured key is base64 over a whole public key file, so decoding it gives text in which
  // the id can be searched.
  const std::string file = [] {
    const auto bytes = *hv::base64_decode_strict(UpdateSite::built_in().public_key);
    return std::string(bytes.begin(), bytes.end());
  }();
  EXPECT_NE(file.find(shown), std::string::npos) << file;
  // The application context hands the updater the same key as the build setting.
  EXPECT_EQ(detail::generated_config().updater_pubkey, UpdateSite::built_in().public_key);
  EXPECT_FALSE(decode_minisign_public_key("not base64"));
  // This one is valid base64, so the refusal comes from the text inside, which has no second line
  // to hold a key.
  EXPECT_FALSE(decode_minisign_public_key(hv::base64_encode(std::string_view("one line\n"))));
}

TEST(Minisign, TrustedCommentFields) {
  const std::string comment = "timestamp:1\tfile:Halvorium_1.2.0_amd64.AppImage\tversion:1.2.0";
  EXPECT_EQ(trusted_comment_field(comment, "file:"), "Halvorium_1.2.0_amd64.AppImage");
  EXPECT_EQ(trusted_comment_field(comment, "version:"), "1.2.0");
  // The first matching field wins, and an empty value is still a value, distinct from the nullopt
  // of an absent field.
  EXPECT_EQ(trusted_comment_field("file:\tfile:x", "file:"), "");
  // The name has to start its field, and only a tab separates fields; the space in the next case
  // does not.
  EXPECT_EQ(trusted_comment_field("afile:x\tversion:2", "file:"), std::nullopt);
  EXPECT_EQ(trusted_comment_field("timestamp:1 file:x", "file:"), std::nullopt);
}

TEST(Minisign, AgreesWithTheMinisignToolOnEveryDamage) {
  TempDir dir("hv-minisign");
  const auto key = test::make_minisign_key(dir.path(), "release");
  const auto other = test::make_minisign_key(dir.path(), "other");
  const std::string data = "an installer's bytes\n" + std::string(5000, 'x');
  const auto data_file = dir / "installer";
  test::write_file(data_file, data);
  const std::string comment = "timestamp:1\tfile:installer\tversion:1.2.0";

  // Each call reuses the same output path, so the text is read back before the next signature is
  // made.
  const auto sign = [&](const test::MinisignKeyPair& k, bool legacy) {
    const auto sig_file = dir / "signed.minisig";
    test::minisign_sign(k, data_file, sig_file, comment, legacy);
    return test::read_file(sig_file);
  };
  const std::string good = sign(key, false);
  const std::string legacy = sign(key, true);
  const std::string by_other = sign(other, false);
  const auto key_id = [&] {
    // The decoded line starts with two algorithm bytes, then the eight-byte key id at offsets 2 to
    // 9, then the signature.
    auto bytes = *hv::base64_decode_strict(split_lines(good)[1]);
    return std::vector<std::uint8_t>(bytes.begin() + 2, bytes.begin() + 10);
  }();

  struct Case {
    std::string name;
    std::string signature;
    std::string data;
    std::optional<MinisignError> expected;  // none: accepted
  };
  std::string flipped_data = data;
  // Offset 100 lies in the run of x after the 21-byte first line, so one x becomes y.
  flipped_data[100] ^= 0x01;
  auto flipped_comment = split_lines(good);
  // The comment ends in the 0 of 1.2.0, which becomes 1. The conditional guarantees a change
  // whatever the last character is.
  flipped_comment[2].back() = flipped_comment[2].back() == '0' ? '1' : '0';
  auto no_comment = split_lines(good);
  no_comment.erase(no_comment.begin() + 2);

  // The expected reasons also fix the order of the checks: key id first, then the file's
  // signature, then the global signature over the trusted comment. A damaged file signature spoils
  // the global one too, yet must be reported as bad_signature.
  const std::vector<Case> cases = {
      {"prehashed", good, data, std::nullopt},
      {"legacy of the right file", legacy, data, std::nullopt},
      {"one flipped byte of the file", good, flipped_data, MinisignError::bad_signature},
      {"legacy, one flipped byte of the file", legacy, flipped_data, MinisignError::bad_signature},
      {"one flipped byte of the signature",
       edit_line_bytes(good, 1, [](auto& b) { b[40] ^= 0x20; }), data,
       MinisignError::bad_signature},
      {"one flipped byte of the trusted comment", join_lines(flipped_comment), data,
       MinisignError::bad_trusted_comment},
      {"one flipped byte of the global signature",
       edit_line_bytes(good, 3, [](auto& b) { b[5] ^= 0x01; }), data,
       MinisignError::bad_trusted_comment},
      {"wrong key id", edit_line_bytes(good, 1, [](auto& b) { b[2] ^= 0xFF; }), data,
       MinisignError::wrong_key},
      {"wrong key", by_other, data, MinisignError::wrong_key},
      {"wrong key under the right key id",
       edit_line_bytes(by_other, 1,
                       [&](auto& b) { std::copy(key_id.begin(), key_id.end(), b.begin() + 2); }),
       data, MinisignError::bad_signature},
      {"legacy signature called prehashed", edit_line_bytes(legacy, 1, [](auto& b) { b[1] = 'D'; }),
       data, MinisignError::bad_signature},
      {"prehashed signature called legacy", edit_line_bytes(good, 1, [](auto& b) { b[1] = 'd'; }),
       data, MinisignError::bad_signature},
      {"unknown algorithm", edit_line_bytes(good, 1, [](auto& b) { b[1] = 'X'; }), data,
       MinisignError::unknown_algorithm},
      {"no trusted comment", join_lines(no_comment), data, MinisignError::malformed},
  };

  const auto public_key = parse_minisign_public_key_file(test::read_file(key.public_file));
  ASSERT_TRUE(public_key);
  // The base64 form and the plain file must give the same key, because the loop below verifies
  // only with the one parsed from the file.
  ASSERT_EQ(decode_minisign_public_key(key.configured_key())->key, public_key->key);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty only when both decoding and verifying succeed, which is how an accepted case
    // compares equal to nullopt.
    std::optional<MinisignError> got;
    if (auto parsed = decode_minisign_signature(hv::base64_encode(std::string_view(c.signature)))) {
      if (auto verified = verify_minisign(*public_key, *parsed, c.data); !verified)
        got = verified.error();
    } else {
      got = parsed.error();
    }
    EXPECT_EQ(got, c.expected);

    // The tool works on files, so each case overwrites the same two. Only acceptance is compared
    // with the tool; the reasons are checked above.
    const auto case_data = dir / "case-data";
    const auto case_sig = dir / "case.minisig";
    test::write_file(case_data, c.data);
    test::write_file(case_sig, c.signature);
    EXPECT_EQ(test::minisign_accepts(key, case_data, case_sig), !got.has_value());
  }
  // The signature text is read as the release description carries it, as base64.
  EXPECT_EQ(decode_minisign_signature(good).error(), MinisignError::not_base64);
  // Two bytes that are valid base64 once encoded but never valid UTF-8, so decoding gets past the
  // first stage and fails at the second.
  EXPECT_EQ(decode_minisign_signature(hv::base64_encode(std::string_view("\xff\xfe"))).error(),
            MinisignError::not_text);
}

}  // namespace
}  // namespace hv::shell
