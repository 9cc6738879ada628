#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include <hv/store/snapshot.hpp>

#include "db_internal.hpp"
#include "sql.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

namespace hv::store {
namespace {

using testing::TempDir;

// The filter leaves out SQLite's own objects, such as automatic indexes, and the ordering lets
// callers compare against a fixed sorted list. The type is pasted into the SQL text, so it has to
// be a plain literal like "table" or "index".
std::vector<std::string> schema_names(VaultDb& db, const char* type) {
  auto s = Statement::prepare(VaultDbAccess::handle(db),
                              std::string("SELECT name FROM sqlite_master WHERE type = '") + type +
                                  "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  // A statement that fails to prepare leaves this list empty, which then shows up as a mismatch in
  // the caller's comparison.
  std::vector<std::string> out;
  while (s && *s->step()) out.push_back(*s->text(0));
  return out;
}

std::int64_t user_version(VaultDb& db) {
  auto s = Statement::prepare(VaultDbAccess::handle(db), "PRAGMA user_version");
  EXPECT_TRUE(s && *s->step());
  return s->column_int64(0);
}

TEST(VaultDb, FreshFileGetsTheSchemaAndReopensUnchanged) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  {
    // The inner block closes the connection before the file is read. The vault runs in WAL mode,
    // where recent changes can sit in a side file until the last connection closes and folds them
    // into vault.db.
    auto db = open_vault_db(path, testing::key_of(1));
    HV_ASSERT_OK(db);
    EXPECT_EQ(user_version(*db), 1);
    // The lists are exact and sorted by name, so a table or index added to the schema has to be
    // added here as well.
    EXPECT_EQ(schema_names(*db, "table"),
              (std::vector<std::string>{"audit_log", "meta", "patients", "record_versions",
                                        "slot_registry"}));
    EXPECT_EQ(schema_names(*db, "index"), (std::vector<std::string>{"record_versions_by_patient",
                                                                    "record_versions_by_record"}));
  }
  const std::string before = testing::read_file(path);
  ASSERT_FALSE(before.empty());
  {
    auto db = open_vault_db(path, testing::key_of(1));
    HV_ASSERT_OK(db);
    EXPECT_EQ(user_version(*db), 1);
  }
  EXPECT_EQ(testing::read_file(path), before) << "a second open must not change the file";
  // A plain SQLite file begins with this text, so finding it would mean that the first page was
  // written unencrypted.
  EXPECT_EQ(before.find("SQLite format 3"), std::string::npos) << "the file must be encrypted";
}

// The vault is made with key 1, tried with key 2, then opened with key 1 again. The byte
// comparison shows that the refused attempt wrote nothing, and the last open that the vault is
// still usable.
TEST(VaultDb, WrongKeyIsRefusedAndLeavesTheFileAlone) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  HV_ASSERT_OK(open_vault_db(path, testing::key_of(1)));
  const std::string before = testing::read_file(path);
  auto db = open_vault_db(path, testing::key_of(2));
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().kind(), StoreErrorKind::WrongKey);
  EXPECT_EQ(testing::read_file(path), before);
  HV_ASSERT_OK(open_vault_db(path, testing::key_of(1)));
}

TEST(VaultDb, TamperedPagesAreRefused) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  {
    auto db = open_vault_db(path, testing::key_of(3));
    HV_ASSERT_OK(db);
    VaultRepo repo(*db);
    HV_ASSERT_OK(db->begin_immediate());
    // Each row carries 200 + 200 + 300 = 700 bytes of payload, so 40 rows give 28000 bytes, or at
    // least seven pages of 4096. The first id byte runs from 0 to 39 to keep the ids distinct.
    for (int i = 0; i < 40; ++i) {
      PatientRow row;
      row.patient_id[0] = static_cast<std::uint8_t>(i);
      row.wrapped_demographics_key.assign(200, 1);
      row.wrapped_clinical_key.assign(200, 2);
      row.demographics.assign(300, 3);
      HV_ASSERT_OK(repo.insert_patient_row(row));
    }
    HV_ASSERT_OK(db->commit());
  }
  const std::string clean = testing::read_file(path);
  // With more than three pages in the file, the two offsets below are certain to fall into
  // different pages.
  ASSERT_GT(clean.size(), 3u * 4096u);
  struct Case {
    std::size_t offset;
    const char* what;
  };
  // Both cases start from the undamaged copy, so only one page is bad at a time. Offset 100 lies
  // in the first 4096 bytes, and 200 bytes before the end lies in the last page.
  for (const Case c : {Case{100, "first page"}, Case{clean.size() - 200, "last page"}}) {
    std::string bad = clean;
    // Flipping the lowest bit is sure to change the byte, whatever it held. One bit is enough,
    // because SQLCipher checks an authentication code over each page.
    bad[c.offset] = static_cast<char>(bad[c.offset] ^ 0x01);
    testing::write_file(path, bad);
    auto db = open_vault_db(path, testing::key_of(3));
    // Damage can surface at two moments. Opening may already touch the bad page and fail, or it
    // may succeed and leave the failure to the full read of the patients, which then has to return
    // an error instead of a partial list.
    if (db) {
      VaultRepo repo(*db);
      auto rows = repo.select_all_patients();
      EXPECT_FALSE(rows) << c.what << ": reading a tampered page must fail";
    } else {
      // A damaged first page cannot be told from a wrong key, so both kinds are accepted here.
      EXPECT_TRUE(db.error().kind() == StoreErrorKind::WrongKey ||
                  db.error().kind() == StoreErrorKind::Sqlite)
          << c.what << ": " << describe(db.error());
    }
  }
}

TEST(VaultDb, NewerSchemaIsRefusedUntouched) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  {
    auto db = open_vault_db(path, testing::key_of(4));
    HV_ASSERT_OK(db);
    // The current schema is version 1, so 2 is the smallest number that counts as newer. The block
    // then closes the connection to settle the file before its bytes are taken.
    HV_ASSERT_OK(db->execute("PRAGMA user_version = 2"));
  }
  const std::string before = testing::read_file(path);
  auto db = open_vault_db(path, testing::key_of(4));
  ASSERT_FALSE(db);
  // A newer version is reported as Corrupt and not as a kind of its own, so the message text is
  // what tells the two apart and is compared word for word.
  EXPECT_EQ(db.error().kind(), StoreErrorKind::Corrupt);
  EXPECT_EQ(db.error().text(), "vault was created by a newer Halvorium version");
  EXPECT_EQ(testing::read_file(path), before);
}

TEST(VaultDb, RefusesLinksAndRemoteNamesWithoutCreatingAnything) {
  TempDir dir;
  const auto real = dir.path() / "real.db";
  HV_ASSERT_OK(open_vault_db(real, testing::key_of(5)));
  const auto link = dir.path() / "vault.db";
  // The link points at a valid vault and the right key is used, which leaves the link itself as
  // the reason for the refusal.
  std::filesystem::create_symlink(real, link);
  auto linked = open_vault_db(link, testing::key_of(5));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind(), StoreErrorKind::Sqlite);

  // The byte 0xff cannot occur in UTF-8, so this name has no Unicode form.
  auto non_unicode = open_vault_db(dir.path() / std::string("bad\xff.db"), testing::key_of(5));
  ASSERT_FALSE(non_unicode);
  EXPECT_EQ(non_unicode.error().kind(), StoreErrorKind::Sqlite);

  // Relative names such as "file:remote.db" would be created in the current folder. Moving into
  // the temporary folder makes a stray file land where the count below finds it. The current
  // folder belongs to the whole process, hence the restore after the loop.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  for (const char* name : {"file:remote.db", "FILE:///tmp/remote.db", "//server/share/remote.db"}) {
    auto db = open_vault_db(name, testing::key_of(5));
    ASSERT_FALSE(db) << name;
    EXPECT_EQ(db.error().kind(), StoreErrorKind::RemoteLocation) << name;
  }
  std::filesystem::current_path(cwd);
  // The count covers side files too, so a leftover journal or WAL file of real.db would push it
  // above 2.
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2u) << "only real.db and the link may exist";
}

TEST(VaultDb, InMemoryDatabaseReportsItsCipher) {
  auto key = generate_database_key();
  HV_ASSERT_OK(key);
  auto db = open_memory_db(*key);
  HV_ASSERT_OK(db);
  // SQLite cannot use WAL for an in-memory database and reports "memory" as its journal mode.
  auto mode = pragma_setting_text(VaultDbAccess::handle(*db), "journal_mode");
  HV_ASSERT_OK(mode);
  EXPECT_EQ(*mode, "memory");
  auto info = read_cipher_info(*db);
  HV_ASSERT_OK(info);
  // Searching backwards from position 0 is a starts-with test, so text after the number, such as
  // an edition name, is accepted. The number itself is pinned and has to follow an upgrade of the
  // library.
  EXPECT_EQ(info->cipher_version.rfind("4.6.1", 0), 0u) << info->cipher_version;
  EXPECT_FALSE(info->cipher_provider.empty());
  EXPECT_FALSE(info->cipher_provider_version.empty());
}

TEST(VaultDb, KeysAreMovedAndRandom) {
  // The array is deliberately not const: wrapping takes a writable span, copies the 32 bytes into
  // the key and zeroes the source.
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0xAB);
  const DatabaseKey key = wrap_database_key(std::span<std::uint8_t, 32>(raw));
  EXPECT_EQ(raw, (std::array<std::uint8_t, 32>{})) << "the source bytes must be wiped";
  for (const auto b : key.bytes()) EXPECT_EQ(b, 0xAB);
  auto a = generate_database_key();
  auto b = generate_database_key();
  HV_ASSERT_OK(a);
  HV_ASSERT_OK(b);
  // Two random 32-byte keys match with a chance of 1 in 2^256, so this comparison does not make
  // the test unstable.
  EXPECT_FALSE(std::equal(a->bytes().begin(), a->bytes().end(), b->bytes().begin()));
}

TEST(VaultDb, KeyLiteralIsTheRawKeyForm) {
  const DatabaseKey key = testing::key_of(0xF0);
  // The size is x, an opening quote, 64 hex digits for 32 bytes and a closing quote: 1 + 1 + 64 +
  // 1 = 67. No terminating zero is included, which is why the string below is built from pointer
  // and length.
  std::array<char, 67> literal{};
  build_key_literal(key, literal);
  EXPECT_EQ(std::string(literal.data(), literal.size()), "x'" + testing::hex_of(key) + "'");
}

// Every setting is read back: one that did not take effect is named.
TEST(VaultDb, HardeningReadBackNamesTheFirstMismatch) {
  // The flag is_file picks both the kind of connection and the set of checks. The last three
  // settings are tried on a file database, the others in memory.
  struct Case {
    const char* change;
    bool is_file;
    const char* setting;
  };
  const Case cases[] = {
      {"PRAGMA secure_delete = OFF", false, "secure_delete"},
      {"PRAGMA temp_store = FILE", false, "temp_store"},
      {"PRAGMA foreign_keys = OFF", false, "foreign_keys"},
      {"PRAGMA cipher_log_level = WARN", false, "cipher_log_level"},
      {"PRAGMA synchronous = NORMAL", true, "synchronous"},
      {"PRAGMA journal_size_limit = 4096", true, "journal_size_limit"},
      {"PRAGMA journal_mode = DELETE", true, "journal_mode"},
  };
  for (const auto& c : cases) {
    // A new folder per case matters because the journal mode is stored in the file and would carry
    // over to the next case.
    TempDir dir;
    auto db = c.is_file ? open_vault_db(dir.path() / "vault.db", testing::key_of(8))
                        : open_memory_db(testing::key_of(8));
    HV_ASSERT_OK(db);
    // The untouched connection has to pass first. The failure after the change can then be put
    // down to that one setting.
    HV_ASSERT_OK(detail::verify_hardening(VaultDbAccess::handle(*db), c.is_file));
    HV_ASSERT_OK(db->execute(c.change));
    auto r = detail::verify_hardening(VaultDbAccess::handle(*db), c.is_file);
    ASSERT_FALSE(r) << c.change;
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Invalid);
    EXPECT_EQ(r.error().text(), c.setting);
  }
}

// The engine locks and wipes its memory on every connection the store opens,
// and still says so after a busy stretch of other connections opened,
// written, read and closed: the vault's own, one on an existing file, the
// read-only readers of the chain walk, an in-memory one, a snapshot's and a
// re-keyed export's copy.
TEST(VaultDb, MemorySecurityReadsBackOnEveryConnection) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  // A failed read returns a text that cannot equal "1", so the comparison fails and prints the
  // reason.
  const auto memory_security = [](VaultDb& db) {
    auto v = pragma_setting_text(VaultDbAccess::handle(db), "cipher_memory_security");
    return v ? *v : std::string("failed: ") + describe(v.error());
  };
  auto vault = open_vault_db(path, testing::key_of(5));
  HV_ASSERT_OK(vault);
  EXPECT_EQ(memory_security(*vault), "1") << "vault";
  // The vault stays open through the rounds while other connections come and go. At the end of a
  // round six are open together: the vault, the existing file, three readers and the in-memory
  // one.
  for (int round = 0; round < 3; ++round) {
    VaultRepo repo(*vault);
    HV_ASSERT_OK(vault->begin_immediate());
    HV_ASSERT_OK(
        repo.upsert_meta_value(kMetaVaultId, ByteString(16, static_cast<std::uint8_t>(round))));
    HV_ASSERT_OK(vault->commit());
    auto existing = open_existing_vault_db(path, testing::key_of(5));
    HV_ASSERT_OK(existing);
    EXPECT_EQ(memory_security(*existing), "1") << "existing file, round " << round;
    // Moving the readers in here keeps all three open until the round ends. Without it each would
    // close before the next opens.
    std::vector<VaultDb> readers;
    for (int r = 0; r < 3; ++r) {
      auto reader = open_vault_db_reader(path, testing::key_of(5));
      HV_ASSERT_OK(reader);
      EXPECT_EQ(memory_security(*reader), "1") << "reader " << r << ", round " << round;
      HV_ASSERT_OK(VaultRepo(*reader).select_meta_value(kMetaVaultId));
      readers.push_back(std::move(*reader));
    }
    auto memory = open_memory_db(testing::key_of(6));
    HV_ASSERT_OK(memory);
    EXPECT_EQ(memory_security(*memory), "1") << "in memory, round " << round;
  }
  // The snapshot keeps the key of its source and opens with key 5, while the export is written
  // under the new key 7.
  const auto snapshot = dir.path() / "snapshot.db";
  HV_ASSERT_OK(vacuum_into_snapshot(*vault, snapshot));
  auto snap = open_vault_db(snapshot, testing::key_of(5));
  HV_ASSERT_OK(snap);
  EXPECT_EQ(memory_security(*snap), "1") << "snapshot";
  const auto exported = dir.path() / "export.db";
  HV_ASSERT_OK(export_rekeyed(*vault, exported, testing::key_of(7)));
  auto copy = open_vault_db(exported, testing::key_of(7));
  HV_ASSERT_OK(copy);
  EXPECT_EQ(memory_security(*copy), "1") << "re-keyed export";
  EXPECT_EQ(memory_security(*vault), "1") << "vault, at the end";
}

TEST(VaultDb, KeyLiteralIsWipedOnEveryWayOut) {
  // The hook is a lambda without captures, passed like a plain function pointer, so its results
  // have to live in statics. They are assigned again below because statics keep their values if
  // the test is repeated in one process.
  static int s_calls;
  static bool s_all_zero;
  s_calls = 0;
  s_all_zero = true;
  detail::set_key_literal_hook([](const char* literal, std::size_t size) {
    ++s_calls;
    EXPECT_EQ(size, 67u);
    // The result is accumulated over calls: one byte that is not zero in one literal keeps the
    // flag false for the rest of the test.
    for (std::size_t i = 0; i < size; ++i) s_all_zero = s_all_zero && literal[i] == 0;
  });
  TempDir dir;
  HV_ASSERT_OK(open_vault_db(dir.path() / "vault.db", testing::key_of(1)));
  EXPECT_FALSE(open_vault_db(dir.path() / "vault.db", testing::key_of(2)));
  HV_ASSERT_OK(open_memory_db(testing::key_of(3)));
  detail::set_key_literal_hook(nullptr);
  // Three opens ran under the hook: the good key, the refused key and the in-memory database. The
  // count proves that the refused one reached the wipe too.
  EXPECT_EQ(s_calls, 3);
  EXPECT_TRUE(s_all_zero);
}

// The new key's literal of a re-keyed export is wiped too, whether the
// attach succeeds or not.
TEST(VaultDb, ExportKeyLiteralIsWipedOnEveryWayOut) {
  TempDir dir;
  // Opened before the hook is set, so the vault's own key literal is not counted.
  auto db = open_vault_db(dir.path() / "vault.db", testing::key_of(1));
  HV_ASSERT_OK(db);
  static int s_calls;
  static bool s_all_zero;
  s_calls = 0;
  s_all_zero = true;
  detail::set_key_literal_hook([](const char* literal, std::size_t size) {
    ++s_calls;
    for (std::size_t i = 0; i < size; ++i) s_all_zero = s_all_zero && literal[i] == 0;
  });
  const DatabaseKey fresh = testing::key_of(4);
  HV_ASSERT_OK(export_rekeyed(*db, dir.path() / "copy.db", fresh));
  // The parent folder does not exist, which makes this export fail. With the successful one before
  // it, that gives the two expected calls.
  EXPECT_FALSE(export_rekeyed(*db, dir.path() / "missing" / "copy.db", fresh));
  detail::set_key_literal_hook(nullptr);
  EXPECT_EQ(s_calls, 2);
  EXPECT_TRUE(s_all_zero);
}

TEST(VaultDb, StrictTablesAndForeignKeysAreEnforced) {
  TempDir dir;
  auto db = open_vault_db(dir.path() / "vault.db", testing::key_of(6));
  HV_ASSERT_OK(db);
  // In a STRICT table SQLite still converts a value when nothing is lost, so the text '1' would
  // pass as an integer. The text 'one' cannot be converted and is refused.
  const char* refused[] = {
      // A version whose patient does not exist.
      ("INSERT INTO record_versions VALUES (x'01', x'02', x'03', NULL, x'04', x'05', 1, 0, 1, "
       "x'06', x'07')"),
      // A text in a BLOB column.
      "INSERT INTO meta (key, value) VALUES ('vault_id', 'text')",
      // NULL in a NOT NULL column.
      "INSERT INTO slot_registry VALUES (x'01', x'02', NULL, NULL)",
      // A text in an INTEGER column.
      "INSERT INTO patients VALUES (x'01', 'one', x'02', x'03', x'04', NULL)",
  };
  for (const char* sql : refused) {
    auto r = db->execute(sql);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(r.error().kind(), StoreErrorKind::Sqlite);
  }
}

TEST(VaultDb, TransactionsAreReportedAndRolledBack) {
  TempDir dir;
  auto db = open_vault_db(dir.path() / "vault.db", testing::key_of(7));
  HV_ASSERT_OK(db);
  EXPECT_FALSE(db->in_transaction());
  HV_ASSERT_OK(db->begin_immediate());
  EXPECT_TRUE(db->in_transaction());
  VaultRepo repo(*db);
  HV_ASSERT_OK(repo.upsert_meta_value(kMetaVaultId, ByteString(16, 9)));
  // The upsert above is still uncommitted, so the rollback has to undo it. The later read then
  // succeeds with an empty value, since a missing key is not an error.
  db->rollback_if_open();
  EXPECT_FALSE(db->in_transaction());
  auto v = repo.select_meta_value(kMetaVaultId);
  HV_ASSERT_OK(v);
  EXPECT_FALSE(v->has_value());
  db->rollback_if_open();  // no transaction: nothing happens
}

TEST(VaultDb, ReaderSeesCommittedStateAndWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  auto missing = open_vault_db_reader(path, testing::key_of(3));
  ASSERT_FALSE(missing);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a reader never creates the file";
  auto db = open_vault_db(path, testing::key_of(3));
  HV_ASSERT_OK(db);
  auto wrong = open_vault_db_reader(path, testing::key_of(4));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), StoreErrorKind::WrongKey);

  auto reader = open_vault_db_reader(path, testing::key_of(3));
  HV_ASSERT_OK(reader);
  VaultRepo writes(*db);
  VaultRepo reads(*reader);
  EXPECT_FALSE(reads.upsert_meta_value(kMetaVaultId, ByteString(16, 1))) << "read-only";
  // SQLite changes this number on a connection when another connection commits. Values from
  // different connections cannot be compared, so both readings come from the reader.
  auto version = reader->data_version();
  HV_ASSERT_OK(version);
  // A commit of the other connection shows in the data version and, outside
  // a read transaction, in what the reader reads; inside one it does not.
  HV_ASSERT_OK(writes.upsert_meta_value(kMetaVaultId, ByteString(16, 2)));
  auto after = reader->data_version();
  HV_ASSERT_OK(after);
  EXPECT_NE(*after, *version);
  // A plain BEGIN is deferred: the snapshot is taken at the first read, not here. The select that
  // returns 2 therefore has to run before the value 3 is written.
  HV_ASSERT_OK(reader->execute("BEGIN"));
  auto seen = reads.select_meta_value(kMetaVaultId);
  HV_ASSERT_OK(seen);
  EXPECT_EQ(*seen, ByteString(16, 2));
  // This commit goes through while the reader's transaction is open because WAL lets one writer
  // work beside readers.
  HV_ASSERT_OK(writes.upsert_meta_value(kMetaVaultId, ByteString(16, 3)));
  seen = reads.select_meta_value(kMetaVaultId);
  HV_ASSERT_OK(seen);
  EXPECT_EQ(*seen, ByteString(16, 2)) << "the read transaction's snapshot";
  reader->rollback_if_open();
  seen = reads.select_meta_value(kMetaVaultId);
  HV_ASSERT_OK(seen);
  EXPECT_EQ(*seen, ByteString(16, 3));
}

// The command-line tools read our file as any SQLCipher 4 client would.
TEST(VaultDb, CommandLineToolsAgreeOnTheCipher) {
  // A result of 0 means that the shell found both commands. Otherwise the test is skipped, not
  // failed.
  if (std::system("command -v sqlcipher >/dev/null 2>&1 && command -v sqlite3 >/dev/null 2>&1") !=
      0) {
    GTEST_SKIP() << "sqlcipher or sqlite3 command missing";
  }
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  const DatabaseKey key = testing::key_of(0x42);
  {
    auto db = open_vault_db(path, key);
    HV_ASSERT_OK(db);
    VaultRepo repo(*db);
    HV_ASSERT_OK(db->begin_immediate());
    HV_ASSERT_OK(repo.upsert_meta_value(kMetaVaultId, ByteString(16, 0x5A)));
    HV_ASSERT_OK(db->commit());
  }
  const std::string script = dir.path() / "check.sql";
  testing::write_file(script,
                      "PRAGMA key = \"x'" + testing::hex_of(key) +
                          "'\";\n"
                          "PRAGMA cipher_page_size;\nPRAGMA cipher_hmac_algorithm;\n"
                          "PRAGMA cipher_kdf_algorithm;\nPRAGMA cipher_plaintext_header_size;\n"
                          "PRAGMA user_version;\nPRAGMA journal_mode;\n"
                          "SELECT hex(value) FROM meta WHERE key = 'vault_id';\n");
  int status = 0;
  const std::string out =
      testing::run_command("sqlcipher -batch " + path.string() + " < " + script + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  std::string hex_id;
  for (int i = 0; i < 16; ++i) hex_id += "5A";
  // The expected lines are page size, HMAC, key derivation, plaintext header size 0, user version
  // 1, journal mode and the id as 32 hex digits. Searching instead of comparing tolerates output
  // printed before them.
  EXPECT_NE(out.find("4096\nHMAC_SHA512\nPBKDF2_HMAC_SHA512\n0\n1\nwal\n" + hex_id + "\n"),
            std::string::npos)
      << out;

  // The plain sqlite3 command knows nothing of the encryption, so it has to reject the file at its
  // first read.
  const std::string plain = testing::run_command(
      "sqlite3 -batch " + path.string() + " 'SELECT count(*) FROM sqlite_master;' 2>&1", &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(plain.find("not a database"), std::string::npos) << plain;
}

}  // namespace
}  // namespace hv::store
