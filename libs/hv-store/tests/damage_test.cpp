// A vault file with one damaged page of an index: the reads that pass over
// the index succeed, every read through it fails as damage of the file, and
// the cipher's page check names the page.

#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>
#include <hv/store/snapshot.hpp>

#include "db_internal.hpp"
#include "sql.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

namespace hv::store {
namespace {

using testing::TempDir;

constexpr std::size_t kPageSize = 4096;

RecordVersionRow version_row(std::uint8_t id, std::uint8_t patient) {
  RecordVersionRow v;
  v.version_id.fill(id);
  v.record_id.fill(static_cast<std::uint8_t>(0x70 + id));
  v.patient_id.fill(patient);
  v.kind_tag.fill(0xA0);
  v.author_id.fill(0x0A);
  v.hlc_wall_ms = 1000 + id;
  v.key_epoch = 1;
  v.envelope.assign(64, id);
  v.signature.fill(0x44);
  return v;
}

// The root page of an index of the vault's schema.
std::uint32_t root_page(VaultDb& db, const char* index) {
  auto s = Statement::prepare(
      VaultDbAccess::handle(db),
      std::string("SELECT rootpage FROM sqlite_master WHERE name = '") + index + "'");
  EXPECT_TRUE(s);
  auto row = s->step();
  EXPECT_TRUE(row && *row);
  return static_cast<std::uint32_t>(s->column_int64(0));
}

// A small vault of two patients with a few record versions; the file is
// whole on disk (the connection is closed, so the log is checkpointed).
// Returns the root page of the index of versions by patient.
std::uint32_t make_small_vault(const std::filesystem::path& path) {
  auto db = open_vault_db(path, testing::key_of(5));
  EXPECT_TRUE(db) << describe(db.error());
  VaultRepo repo(*db);
  EXPECT_TRUE(db->begin_immediate());
  for (std::uint8_t p = 1; p <= 2; ++p) {
    PatientRow row;
    row.patient_id.fill(p);
    row.key_epoch = 1;
    row.wrapped_demographics_key = {1, 2, 3};
    row.wrapped_clinical_key = {4, 5, 6};
    row.demographics = {7, 8};
    EXPECT_TRUE(repo.insert_patient_row(row));
  }
  for (std::uint8_t id = 1; id <= 6; ++id) {
    EXPECT_TRUE(repo.insert_record_version(version_row(id, id % 2 == 0 ? 2 : 1)));
  }
  EXPECT_TRUE(db->commit());
  return root_page(*db, "record_versions_by_patient");
}

void flip_byte(const std::filesystem::path& path, std::size_t offset) {
  std::string bytes = testing::read_file(path);
  ASSERT_LT(offset, bytes.size());
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
  testing::write_file(path, bytes);
}

TEST(DamagedFile, OneFlippedByteInAnIndexPage) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  const std::uint32_t page = make_small_vault(path);
  ASSERT_GT(page, 1u);
  ASSERT_FALSE(std::filesystem::exists(dir.path() / "vault.db-wal") &&
               std::filesystem::file_size(dir.path() / "vault.db-wal") > 0);
  flip_byte(path, (page - 1) * kPageSize + 200);

  // Opening reads the schema, not the index: it succeeds.
  auto db = open_vault_db(path, testing::key_of(5));
  HV_ASSERT_OK(db);
  VaultRepo repo(*db);
  {
    auto rows = repo.select_all_record_versions();
    HV_ASSERT_OK(rows);
    EXPECT_EQ(rows->rows.size(), 6u);
  }
  Bytes16 patient{};
  patient.fill(1);
  {
    auto rows = repo.select_record_versions_by_patient(patient);
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().is_damaged_file()) << describe(rows.error());
  }
  {
    auto snap = vacuum_into_snapshot(*db, dir.path() / "snapshot.db");
    ASSERT_FALSE(snap);
    EXPECT_TRUE(snap.error().is_damaged_file()) << describe(snap.error());
  }
  // The failed reads leave the connection usable.
  {
    auto rows = repo.select_all_record_versions();
    HV_ASSERT_OK(rows);
  }
  auto pages = check_cipher_integrity(*db);
  HV_ASSERT_OK(pages);
  EXPECT_EQ(pages->damaged_pages, std::vector<std::uint32_t>{page});
  EXPECT_FALSE(pages->other_damage);
}

// A damaged page of a table fails the reads of that table the same way.
TEST(DamagedFile, OneFlippedByteInATablePage) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  make_small_vault(path);
  std::uint32_t page = 0;
  {
    auto db = open_vault_db(path, testing::key_of(5));
    HV_ASSERT_OK(db);
    page = root_page(*db, "record_versions");
  }
  flip_byte(path, (page - 1) * kPageSize + 300);
  auto db = open_vault_db(path, testing::key_of(5));
  HV_ASSERT_OK(db);
  VaultRepo repo(*db);
  auto rows = repo.select_all_record_versions();
  ASSERT_FALSE(rows);
  EXPECT_TRUE(rows.error().is_damaged_file()) << describe(rows.error());
  auto patients = repo.select_all_patients();
  HV_ASSERT_OK(patients);
  auto pages = check_cipher_integrity(*db);
  HV_ASSERT_OK(pages);
  EXPECT_EQ(pages->damaged_pages, std::vector<std::uint32_t>{page});
}

TEST(DamagedFile, AnIntactFileHasNoDamagedPages) {
  TempDir dir;
  const auto path = dir.path() / "vault.db";
  make_small_vault(path);
  auto db = open_vault_db(path, testing::key_of(5));
  HV_ASSERT_OK(db);
  auto pages = check_cipher_integrity(*db);
  HV_ASSERT_OK(pages);
  EXPECT_TRUE(pages->intact());
}

}  // namespace
}  // namespace hv::store
