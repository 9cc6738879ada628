/*
 * Compares the exact bytes a CanonicalWriter produces with hex written out by hand. A transcript
 * opens with a label and takes its fields in call order: integers are fixed-width and big-endian,
 * byte strings and text carry an 8-byte length, options carry a 00 or 01 tag, and raw bytes go in
 * bare. Further tests cover chaining, field boundaries and the form of the label constants.
 */
#include <hv/crypto/transcript.hpp>

#include "test_util.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace hv::crypto {
namespace {

using testing::to_hex;

TEST(CryptoTranscript, FieldEncodings) {
  const Bytes abc = {'a', 'b', 'c'};
  struct Case {
    const char* name;
    // The lambdas that use abc capture it by reference, so abc has to outlive the table.
    std::function<void(CanonicalWriter&)> append;
    const char* hex;  // bytes after the label
  };
  const Case cases[] = {
      {"empty bytes", [](auto& w) { append_canonical_bytes(w, ByteView{}); }, "0000000000000000"},
      {"bytes", [&](auto& w) { append_canonical_bytes(w, abc); }, "0000000000000003616263"},
      {"text", [](auto& w) { append_canonical_bytes(w, std::string_view("ab")); },
       "00000000000000026162"},
      {"u8", [](auto& w) { append_canonical_u8(w, 0xfe); }, "fe"},
      {"u32 1", [](auto& w) { append_canonical_u32(w, 1); }, "00000001"},
      {"u32 max", [](auto& w) { append_canonical_u32(w, 0xA1B2C3D4u); }, "a1b2c3d4"},
      {"u64 1", [](auto& w) { append_canonical_u64(w, 1); }, "0000000000000001"},
      {"u64 big", [](auto& w) { append_canonical_u64(w, 0x0102030405060708ull); },
       "0102030405060708"},
      {"opt absent", [](auto& w) { append_canonical_opt_bytes(w, std::nullopt); }, "00"},
      {"opt empty", [](auto& w) { append_canonical_opt_bytes(w, ByteView{}); },
       "010000000000000000"},
      {"opt present", [&](auto& w) { append_canonical_opt_bytes(w, ByteView(abc)); },
       "010000000000000003616263"},
      {"opt text absent", [](auto& w) { w.append_opt_text(std::nullopt); }, "00"},
      {"opt text", [](auto& w) { w.append_opt_text(std::string("a")); }, "01000000000000000161"},
      {"raw", [&](auto& w) { append_canonical_raw(w, abc); }, "616263"},
      {"raw empty", [](auto& w) { append_canonical_raw(w, ByteView{}); }, ""},
  };
  // A label is written like a byte string: length 1, then 78. These 9 bytes come before the hex of
  // each row.
  const std::string label_hex =
      "0000000000000001"
      "78";  // label "x"
  for (const auto& c : cases) {
    // A fresh writer per row keeps a wrong encoding from affecting the rows after it.
    CanonicalWriter w = begin_canonical("x");
    c.append(w);
    EXPECT_EQ(to_hex(w.view()), label_hex + c.hex) << c.name;
  }
}

TEST(CryptoTranscript, LabelAndChaining) {
  CanonicalWriter w = begin_canonical(kLabelWitness);
  // 8 length bytes plus the 13 characters of the label; the 0d below is that 13.
  ASSERT_EQ(w.view().size(), 21u);
  EXPECT_EQ(to_hex(w.view()), "000000000000000d" + to_hex(as_bytes("hv/witness/v1")));
  w.append_u8(1).append_u32(2).append_bytes(std::string_view("z"));
  // Skips 42 hex digits, the 21 label bytes checked above. take() is called on an rvalue, and w is
  // not read afterwards.
  EXPECT_EQ(to_hex(std::move(w).take()).substr(42),
            "01"
            "00000002"
            "0000000000000001"
            "7a");
}

TEST(CryptoTranscript, FieldBoundariesAreUnambiguous) {
  // "ab" + "c" against "a" + "bc"; an absent option against a present empty one.
  auto a =
      begin_canonical("l").append_bytes(std::string_view("ab")).append_bytes(std::string_view("c"));
  auto b =
      begin_canonical("l").append_bytes(std::string_view("a")).append_bytes(std::string_view("bc"));
  // After the label, a holds length 2, 61 62, length 1, 63, while b holds length 1, 61, length 2,
  // 62 63. Without the lengths both would be 61 62 63.
  EXPECT_NE(a.bytes(), b.bytes());
  auto c = begin_canonical("l").append_opt_bytes(std::nullopt).append_bytes(ByteView{});
  auto d = begin_canonical("l").append_opt_bytes(ByteView{});
  // Both have 9 bytes after the label: 00 and eight zero bytes against 01 and eight zero bytes.
  // The tag alone separates them.
  EXPECT_NE(c.bytes(), d.bytes());
  // The same fields under two labels differ.
  EXPECT_NE(begin_canonical(kLabelSlotId).append_u8(1).bytes(),
            begin_canonical(kLabelSlotHash).append_u8(1).bytes());
}

// The label is part of the encoded bytes, so editing its text changes every transcript that begins
// with it.
TEST(CryptoTranscript, LabelsHaveTheirLengths) {
  const std::pair<std::string_view, std::size_t> labels[] = {{kLabelAuditEntry, 17},
                                                             {kLabelBackupManifest, 21},
                                                             {kLabelClinicalFlags, 20},
                                                             {kLabelDemographics, 18},
                                                             {kLabelDemographicsCommitment, 29},
                                                             {kLabelKeyGrant, 15},
                                                             {kLabelKeySlot, 14},
                                                             {kLabelPatientKeyWrap, 22},
                                                             {kLabelPatientVersions, 22},
                                                             {kLabelRecordSignature, 22},
                                                             {kLabelRecordVersion, 20},
                                                             {kLabelRecoveryCode, 19},
                                                             {kLabelSlotHash, 15},
                                                             {kLabelSlotId, 13},
                                                             {kLabelVersionContent, 21},
                                                             {kLabelWitness, 13}};
  for (auto [label, len] : labels) {
    EXPECT_EQ(label.size(), len) << label;
    EXPECT_EQ(label.substr(0, 3), "hv/");
    EXPECT_EQ(label.substr(label.size() - 3), "/v1");
  }
}

}  // namespace
}  // namespace hv::crypto
