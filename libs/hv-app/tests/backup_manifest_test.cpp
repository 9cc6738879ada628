/*
 * Pins down the backup manifest from three sides: the byte transcript that is hashed and signed,
 * the JSON file form, and the hashes of the files it describes. The expected values come from
 * outside the code under test where that is possible: a transcript rebuilt by hand, a fixed
 * digest, an Ed25519 check in Python and the b3sum tool. The transcript leaves the signature out,
 * so a manifest can be hashed first and signed afterwards.
 */
#include <hv/app/backup/manifest.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/test_support/process.hpp>

#include "audit_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

namespace hv::app {
namespace {

namespace fs = std::filesystem;
using crypto::ByteView;
using testing::TempDir;

using ::hv::test_support::run_command;

std::string hex(ByteView bytes) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s += k[b >> 4];
    s += k[b & 15];
  }
  return s;
}

BackupManifest sample() {
  BackupManifest m;
  m.id = "halvorium-1a2b3c4d-20250301T101500Z-9f0e1d2c";
  m.vault_id.uuid = testing::uuid_of(0x1a);
  m.genesis = testing::bytes32(1);
  m.schema_version = 1;
  m.header_generation = 7;
  m.audit_seq = 42;
  m.audit_hash = testing::bytes32(2);
  m.created_by.uuid = testing::uuid_of(0x30);
  m.created_at_ms = 1740824100123;
  // The digest comes before the size here, and 1 << 20 is the 1048576 that the file form test
  // looks for.
  m.database = {testing::bytes32(3), 1 << 20};
  m.header = {testing::bytes32(4), 1234};
  return m;
}

TEST(BackupManifest, TranscriptLayout) {
  const BackupManifest m = sample();
  const crypto::Bytes t = backup_manifest_transcript(m);
  // Label 8 + 21, id 8 + 44, vault id 16, genesis 32, schema version 4, generation 8, sequence 8,
  // audit hash 32, creator 16, time 8, and 8 + 32 for each of the two files: 285 bytes.
  ASSERT_EQ(t.size(), 285u);
  // Built again from the table: label, id, then fixed-width fields.
  crypto::Bytes expect;
  // Highest byte first: 42 becomes seven zero bytes and then 0x2a.
  auto u64 = [&](std::uint64_t v) {
    for (int i = 7; i >= 0; --i) expect.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto raw = [&](ByteView b) { expect.insert(expect.end(), b.begin(), b.end()); };
  const std::string label = "hv/backup-manifest/v1";
  // The two texts of variable length carry their length in front, so bytes cannot move between the
  // label, the id and the fields after them without changing the transcript.
  u64(label.size());
  raw(crypto::as_bytes(label));
  u64(m.id.size());
  raw(crypto::as_bytes(m.id));
  raw(m.vault_id.uuid.bytes);
  raw(m.genesis);
  for (int i = 3; i >= 0; --i)
    expect.push_back(static_cast<std::uint8_t>(m.schema_version >> (8 * i)));
  u64(m.header_generation);
  u64(m.audit_seq);
  raw(m.audit_hash);
  raw(m.created_by.uuid.bytes);
  u64(m.created_at_ms);
  u64(m.database.size);
  raw(m.database.digest);
  u64(m.header.size);
  raw(m.header.digest);
  EXPECT_EQ(t, expect);
  EXPECT_EQ(hash_backup_manifest(m), crypto::hash_bytes(expect));
  // The same bytes hashed outside this code base (b3sum): a fixed answer that
  // moves only with the format.
  EXPECT_EQ(hex(hash_backup_manifest(m)),
            "a2b8768c178d503a5cc70f4bf3c506594ba66a6e1f1d347df4c65911844ac9d9");
}

TEST(BackupManifest, FileFormRoundTripsAndReadingRules) {
  BackupManifest m = sample();
  m.signature.fill(0xAB);
  auto text = encode_backup_manifest(m);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->rfind("{\n  \"format\": \"halvorium-backup\",\n  \"version\": 1,\n  \"id\": ", 0),
            0u);
  EXPECT_NE(text->find("  \"database\": {\n    \"size\": 1048576,\n    \"blake3\": \""),
            std::string::npos);
  EXPECT_EQ(text->back(), '}');
  EXPECT_EQ(decode_backup_manifest(*text), m);

  std::string upper = *text;
  // Hex digits in either case must read as the same manifest. Just a to f are changed, so digests
  // and ids stay valid hex.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  // Upper-casing also touches the format and id texts: restore those.
  const auto restore = [&](const std::string& what) {
    std::string up = what;
    for (char& c : up) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    upper.replace(upper.find(up), up.size(), what);
  };
  restore("\"format\": \"halvorium-backup\"");
  restore("\"id\": \"" + m.id + "\"");
  for (const char* key : {"version", "id", "vaultId", "genesis", "schemaVersion",
                          "headerGeneration", "auditSeq", "auditHash", "createdBy", "createdAtMs",
                          "database", "header", "signature", "size", "blake3"}) {
    std::string k = std::string("\"") + key + "\"";
    std::string up = k;
    for (char& c : up) {
      if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    }
    // The loop ends because each listed key has a letter from a to f: "size" is searched as
    // "sizE", and its replacement no longer matches. A key without such a letter would be found
    // again forever. The loop is needed because size and blake3 occur twice, once per file.
    for (auto pos = upper.find(up); pos != std::string::npos; pos = upper.find(up)) {
      upper.replace(pos, up.size(), k);
    }
  }
  EXPECT_EQ(decode_backup_manifest(upper), m) << upper;

  std::string extra = *text;
  // Position 2 is just after the opening brace and its newline. An unknown key is passed over
  // here, even with a nested value.
  extra.insert(2, "  \"comment\": {\"any\": [1, 2]},\n");
  EXPECT_EQ(decode_backup_manifest(extra), m);

  const auto edit = [&](const std::string& from, const std::string& to) {
    std::string s = *text;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  EXPECT_FALSE(decode_backup_manifest(edit("\"version\": 1", "\"version\": 2")));
  EXPECT_FALSE(decode_backup_manifest(edit("halvorium-backup", "halvorium-backups")));
  EXPECT_FALSE(decode_backup_manifest(edit("\"auditSeq\": 42,", "")));
  EXPECT_FALSE(
      decode_backup_manifest(edit("\"auditSeq\": 42,", "\"auditSeq\": 42,\"auditSeq\": 42,")));
  EXPECT_FALSE(decode_backup_manifest(edit(hex(m.signature), hex(m.signature).substr(2))));
  EXPECT_FALSE(decode_backup_manifest(edit(hex(m.genesis), hex(m.genesis) + "00")));
  EXPECT_FALSE(decode_backup_manifest(edit(hex(m.audit_hash), "zz" + hex(m.audit_hash).substr(2))));

  std::string big = *text;
  // Spaces before the closing brace keep the JSON valid, so the size alone decides. One byte over
  // the limit is refused; erasing one of the spaces brings the text back to the limit.
  big.insert(big.size() - 1, std::string(kMaxManifestSize + 1 - big.size(), ' '));
  ASSERT_EQ(big.size(), kMaxManifestSize + 1);
  EXPECT_FALSE(decode_backup_manifest(big));
  big.erase(big.size() - 2, 1);
  EXPECT_EQ(decode_backup_manifest(big), m) << "65,536 bytes still read";

  // The byte 0xff cannot occur in UTF-8, so this id has no JSON text.
  m.id = "halvorium-\xff";
  EXPECT_EQ(encode_backup_manifest(m).error().message(), "cannot encode the backup manifest");
}

TEST(BackupManifest, SignatureVerifiesWithAnotherEd25519) {
  const crypto::SigningKey key = crypto::load_signing_key(testing::bytes32(9));
  BackupManifest m = sample();
  // The signed message is this 32-byte digest, not the JSON text.
  const crypto::Digest32 digest = hash_backup_manifest(m);
  m.signature = crypto::sign_message(key, digest);
  // The script stands in double quotes on the shell line, so it uses single quotes itself. verify
  // raises on a bad signature, and then ok is not printed.
  const std::string script =
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey\n"
      "import sys\n"
      "k = Ed25519PublicKey.from_public_bytes(bytes.fromhex(sys.argv[1]))\n"
      "k.verify(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3]))\n"
      "print('ok')\n";
  const std::string out =
      run_command(std::string(HV_PYTHON3) + " -c \"" + script + "\" " + hex(key.public_key()) +
                  " " + hex(m.signature) + " " + hex(digest));
  EXPECT_EQ(out, "ok\n");
}

TEST(BackupManifest, FileHashMatchesB3sum) {
  if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "no b3sum";
  TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{65536}, std::size_t{65537 * 3 + 11}}) {
    const fs::path p = dir.path() / ("f" + std::to_string(size));
    {
      // The inner block closes the stream, which writes out its buffer before the file is hashed.
      std::ofstream out(p, std::ios::binary);
      for (std::size_t i = 0; i < size; ++i) out.put(static_cast<char>((i * 131) >> 3));
    }
    auto d = hash_backup_file(p);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->size, size);
    EXPECT_EQ(run_command("b3sum --no-names '" + p.string() + "'"), hex(d->digest) + "\n");
  }
  auto missing = hash_backup_file(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppErrorKind::Storage);
}

}  // namespace
}  // namespace hv::app
