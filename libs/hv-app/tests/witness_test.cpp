#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/base/fault.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/test_support/files.hpp>
#include <hv/test_support/kill_points.hpp>
#include "forms/backup_forms.hpp"

#include "audit_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hv::app {
namespace {

using namespace std::chrono_literals;
using testing::bytes32;
using testing::hex;
using testing::TempDir;
using testing::uuid_of;
namespace fs = std::filesystem;

const domain::VaultId kVault{uuid_of(0x10)};
const Hash32 kGenesis = bytes32(1);
const WitnessKey kKey{kGenesis, kVault.uuid};

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
using ::hv::test_support::read_file;
using ::hv::test_support::write_file;

StoredRecord record_at(std::uint64_t seq, const testing::Member& m, Hash32 entry = bytes32(9)) {
  return sign_witness_record(kVault, kGenesis, seq, entry, 1'700'000'000'000 + seq, m.id(),
                             m.signer.key);
}

std::string document_of(const std::vector<json::Value>& values) {
  return encode_witness_document(WitnessDocument{"halvorium-witness", 1, values});
}

// ---- Records and the file ---------------------------------------------------------------------

TEST(WitnessRecord, FileNameHashAndSignature) {
  Hash32 genesis{};
  for (std::size_t i = 0; i < 32; ++i) genesis[i] = static_cast<std::uint8_t>(0xA0 + i);
  EXPECT_EQ(build_witness_file_path("/w", WitnessKey{genesis, kVault.uuid}),
            fs::path("/w") /
                (domain::format_entity_id(kVault) + "-" + "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.json"));
  // Only the first 16 bytes of the genesis name the file.
  Hash32 other = genesis;
  other[31] ^= 1;
  EXPECT_EQ(build_witness_file_path("/w", WitnessKey{other, kVault.uuid}),
            build_witness_file_path("/w", WitnessKey{genesis, kVault.uuid}));

  const domain::StaffId staff{uuid_of(0x30, 1)};
  std::vector<std::uint8_t> t;
  auto u64 = [&t](std::uint64_t v) {
    for (int s = 56; s >= 0; s -= 8) t.push_back(static_cast<std::uint8_t>(v >> s));
  };
  u64(13);
  for (char c : std::string_view("hv/witness/v1")) t.push_back(static_cast<std::uint8_t>(c));
  t.insert(t.end(), kVault.uuid.bytes.begin(), kVault.uuid.bytes.end());
  t.insert(t.end(), kGenesis.begin(), kGenesis.end());
  u64(42);
  const Hash32 entry = bytes32(7);
  t.insert(t.end(), entry.begin(), entry.end());
  u64(1234);
  t.insert(t.end(), staff.uuid.bytes.begin(), staff.uuid.bytes.end());
  EXPECT_EQ(hash_witness_record(kVault, kGenesis, 42, entry, 1234, staff), crypto::hash_bytes(t));

  const testing::Member m = testing::make_member(1, domain::Role::Doctor, "doc");
  const StoredRecord r =
      sign_witness_record(kVault, kGenesis, 42, entry, 1234, m.id(), m.signer.key);
  EXPECT_EQ(r.entry_hash, hex(entry));
  EXPECT_EQ(r.signature.size(), 128u);
  EXPECT_TRUE(crypto::verify_signature(
      m.signer.public_key(), hash_witness_record(kVault, kGenesis, 42, entry, 1234, m.id()),
      *parse_hex_64(r.signature)));
}

TEST(WitnessDocument, Limits) {
  const testing::Member m = testing::make_member(1, domain::Role::Doctor, "doc");
  std::vector<json::Value> values;
  for (std::uint64_t i = 1; i <= 33; ++i)
    values.push_back(serialize_witness_record(record_at(i, m)));
  const std::vector<json::Value> thirty_two(values.begin(), values.begin() + 32);
  EXPECT_EQ(parse_witness_document(bytes_of(document_of(thirty_two)))->size(), 32u);
  EXPECT_FALSE(parse_witness_document(bytes_of(document_of(values))));

  // Exactly 65536 bytes (white space after the object) is parsed; one more is not.
  std::string doc = document_of({values[0]});
  doc.resize(kMaxWitnessFileSize, ' ');
  EXPECT_TRUE(parse_witness_document(bytes_of(doc)));
  doc.push_back(' ');
  EXPECT_FALSE(parse_witness_document(bytes_of(doc)));

  for (std::string_view bad :
       {R"({"format":"Halvorium-witness","version":1,"records":[]})",
        R"({"format":"halvorium-witness","version":2,"records":[]})",
        R"({"format":"halvorium-witness","version":1,"records":[]} x)", "not json"}) {
    EXPECT_FALSE(parse_witness_document(bytes_of(bad))) << bad;
  }
  EXPECT_TRUE(parse_witness_document(
      bytes_of(R"({"format":"halvorium-witness","version":1,"records":[1,"x"]})")));
}

TEST(WitnessStoreFile, LoadAndSave) {
  TempDir dir;
  const fs::path folder = dir.path() / "witness";
  // A missing folder: no file.
  auto none = load_witness_file(folder, kKey);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // A file where the folder should be.
  write_file(dir.path() / "file", "x");
  auto not_folder = load_witness_file(dir.path() / "file", kKey);
  ASSERT_FALSE(not_folder);
  EXPECT_EQ(not_folder.error(), std::errc::io_error);
  EXPECT_EQ(not_folder.error().message(), "the witness folder isn't a folder");

  ASSERT_TRUE(save_witness_file(folder, kKey, bytes_of("first")));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const fs::path file = build_witness_file_path(folder, kKey);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A leftover temporary file is overwritten by the next save.
  write_file(file.native() + ".tmp", std::string(100, 'z'));
  ASSERT_TRUE(save_witness_file(folder, kKey, bytes_of("second")));
  EXPECT_EQ(read_file(file), "second");
  EXPECT_FALSE(fs::exists(file.native() + ".tmp"));
  // At most 65537 bytes are read.
  write_file(file, std::string(70'000, 'a'));
  auto big = load_witness_file(folder, kKey);
  ASSERT_TRUE(big && *big);
  EXPECT_EQ((*big)->size(), kMaxWitnessFileSize + 1);
  // The folder's parent must exist.
  EXPECT_FALSE(save_witness_file(dir.path() / "no" / "such", kKey, bytes_of("x")));
}

TEST(WitnessStoreFile, ABlockedReaderIsNotJoinedByAnother) {
  TempDir dir;
  const fs::path folder = dir.path();
  const fs::path file = build_witness_file_path(folder, kKey);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);  // nobody opens it for writing: reads block
  auto first = load_witness_file(folder, kKey, 200ms);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), std::errc::timed_out);
  EXPECT_EQ(first.error().message(), "the witness didn't answer in time");
  const auto started = std::chrono::steady_clock::now();
  auto second = load_witness_file(folder, kKey);  // the full 3 s wait, were it started
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "a second reader was started";
  // Another vault's file in the same folder is read as usual.
  auto other = load_witness_file(folder, WitnessKey{bytes32(2), kVault.uuid});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);

  // Release the blocked reader: open the pipe for writing and close it.
  const int w = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  ::close(w);
  // Once it has finished, the file is read again.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  write_file(file, "after");
  WitnessLoad after = hv::fail(make_error_code(WitnessIoErrc::TimedOut));
  for (int i = 0; i < 100 && !after; ++i) {
    after = load_witness_file(folder, kKey);
    if (!after) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(after);
  ASSERT_TRUE(*after);
  EXPECT_EQ(std::string((*after)->begin(), (*after)->end()), "after");
}

// Readers of one file that are not blocked do not stand in each other's way:
// a background witness write loads the file while a sign-in loads it too,
// and neither may see a time-out.
TEST(WitnessStoreFile, ReadersOfOneFileAtOnceAllGetTheFile) {
  TempDir dir;
  const fs::path folder = dir.path();
  write_file(build_witness_file_path(folder, kKey), "witness");
  constexpr int kThreads = 8;
  constexpr int kLoads = 150;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kLoads; ++i) {
        auto loaded = load_witness_file(folder, kKey);
        if (!loaded || !*loaded || (*loaded)->size() != 7) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0) << "of " << kThreads * kLoads << " loads";
}

// ---- Writes ------------------------------------------------------------------------------------

// An in-memory store; a load can be made to fail or to wait for a release.
class MemoryStore final : public WitnessStore {
 public:
  hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_loads;
    m_changed.notify_all();
    m_changed.wait(lock, [&] { return !m_blocked; });
    if (m_fail_loads) return hv::fail(std::make_error_code(std::errc::io_error));
    if (!m_file || !(key == m_key)) return std::optional<std::vector<std::uint8_t>>();
    return std::optional(*m_file);
  }
  hv::Result<void, std::error_code> save(const WitnessKey& key,
                                         std::span<const std::uint8_t> bytes) const override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key = key;
    m_file.emplace(bytes.begin(), bytes.end());
    ++m_saves;
    return {};
  }
  void put(std::string_view text) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_key = kKey;
    m_file = bytes_of(text);
  }
  std::string text() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_file ? std::string(m_file->begin(), m_file->end()) : std::string();
  }
  std::vector<json::Value> records() const { return *parse_witness_document(bytes_of(text())); }
  void block(bool on) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_blocked = on;
    m_changed.notify_all();
  }
  void wait_for_loads(int n) const {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait(lock, [&] { return m_loads >= n; });
  }
  bool m_fail_loads = false;
  mutable int m_saves = 0;

 private:
  mutable std::mutex m_mutex;
  mutable std::condition_variable m_changed;
  mutable int m_loads = 0;
  bool m_blocked = false;
  mutable WitnessKey m_key{};
  mutable std::optional<std::vector<std::uint8_t>> m_file;
};

json::Value with_seq(json::Value v, json::Value seq) {
  json::object_set(*v.as_object(), "seq", std::move(seq));
  return v;
}

TEST(WitnessWrite, PrunesRemovesAndDeduplicates) {
  const testing::Member m = testing::make_member(1, domain::Role::Doctor, "doc");
  auto store = std::make_shared<MemoryStore>();
  std::vector<json::Value> values;
  for (std::uint64_t i = 1; i <= 32; ++i)
    values.push_back(serialize_witness_record(record_at(i + 10, m)));
  store->put(document_of(values));
  // 32 records plus a new one: the lowest seq not among the kept goes.
  write_witness_file({store, record_at(100, m), {}, {values[0]}});
  auto now = store->records();
  ASSERT_EQ(now.size(), 32u);
  EXPECT_TRUE(same_witness_value(now[0], values[0]));
  EXPECT_TRUE(same_witness_value(now[1], values[2]));
  EXPECT_TRUE(same_witness_value(now.back(), serialize_witness_record(record_at(100, m))));
  // All kept: the kept one with the lowest seq goes.
  write_witness_file({store, record_at(101, m), {}, now});
  auto all_kept = store->records();
  ASSERT_EQ(all_kept.size(), 32u);
  EXPECT_TRUE(same_witness_value(all_kept[0], values[2]));
  // A seq that is missing, negative or fractional counts as 0 and goes first.
  for (json::Value odd : {with_seq(values[5], json::Value(json::Number::from_negative(-3))),
                          with_seq(values[5], json::Value::from_double(30.5)),
                          with_seq(values[5], json::Value("40"))}) {
    std::vector<json::Value> full(values.begin(), values.end());
    full[20] = odd;
    store->put(document_of(full));
    write_witness_file({store, record_at(102, m), {}, {}});
    for (const json::Value& v : store->records()) EXPECT_FALSE(same_witness_value(v, odd));
  }
  // Removal, and the same record written twice.
  store->put(document_of({values[0], values[1]}));
  write_witness_file({store, record_at(11, m), {values[1]}, {}});
  write_witness_file({store, record_at(11, m), {}, {}});
  now = store->records();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_TRUE(same_witness_value(now[0], values[0]));
  // Records with extra keys or in array form survive a rewrite unchanged.
  const std::string odd_records =
      R"({"format":"halvorium-witness","version":1,"records":[{"extra":true,"seq":5},[1,2,3]]})";
  store->put(odd_records);
  write_witness_file({store, record_at(7, m), {}, {}});
  now = store->records();
  ASSERT_EQ(now.size(), 3u);
  EXPECT_EQ(now[0], (*parse_witness_document(bytes_of(odd_records)))[0]);
  EXPECT_EQ(now[1], (*parse_witness_document(bytes_of(odd_records)))[1]);
  // A damaged file is replaced by one with the new record alone.
  store->put("{damaged");
  write_witness_file({store, record_at(8, m), {}, {}});
  ASSERT_EQ(store->records().size(), 1u);
  // A load error leaves the file untouched.
  store->put(odd_records);
  store->m_fail_loads = true;
  write_witness_file({store, record_at(9, m), {}, {}});
  EXPECT_EQ(store->text(), odd_records);
}

TEST(WitnessWrite, SixteenInFlightAtMost) {
  const testing::Member m = testing::make_member(1, domain::Role::Doctor, "doc");
  auto store = std::make_shared<MemoryStore>();
  wait_for_witness_writes(5s);
  ASSERT_EQ(witness_writes_in_flight(), 0u);
  const auto t0 = std::chrono::steady_clock::now();
  wait_for_witness_writes(5s);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  store->block(true);
  for (std::uint64_t i = 1; i <= 17; ++i) spawn_witness_write(store, record_at(i, m), {}, {});
  EXPECT_EQ(witness_writes_in_flight(), 16u);  // the 17th was dropped
  store->wait_for_loads(1);  // one write holds the file lock, the others wait for it
  const auto t1 = std::chrono::steady_clock::now();
  wait_for_witness_writes(200ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t1, 200ms);
  EXPECT_EQ(witness_writes_in_flight(), 16u);
  store->block(false);
  wait_for_witness_writes(10s);
  EXPECT_EQ(witness_writes_in_flight(), 0u);
  EXPECT_EQ(store->records().size(), 16u);
  spawn_witness_write(store, record_at(50, m), {}, {});  // accepted again
  wait_for_witness_writes(10s);
  EXPECT_EQ(store->records().size(), 17u);
}

// ---- Crash safety ------------------------------------------------------------------------------

// A child killed at each step of a save never leaves a file that the next load
// cannot read as the old or the new document.
TEST(WitnessWrite, KillAtEveryStepLeavesTheOldOrTheNewDocument) {
  const testing::Member m = testing::make_member(1, domain::Role::Doctor, "doc");
  const std::string old_doc = document_of({serialize_witness_record(record_at(1, m))});
  const std::string new_doc = document_of(
      {serialize_witness_record(record_at(1, m)), serialize_witness_record(record_at(2, m))});
  // The points one save reaches, counted once.
  std::vector<std::string> points;
  {
    TempDir dir;
    ASSERT_TRUE(save_witness_file(dir.path(), kKey, bytes_of(old_doc)));
    fault::ScopedDisarm disarm;
    bool saved = false;
    points = ::hv::test_support::reached_by(
        [&] { saved = static_cast<bool>(save_witness_file(dir.path(), kKey, bytes_of(new_doc))); });
    ASSERT_TRUE(saved);
  }
  ASSERT_GE(points.size(), 4u);
  for (std::size_t k = 0; k < points.size(); ++k) {
    SCOPED_TRACE("killed at " + points[k]);
    TempDir dir;
    ASSERT_TRUE(save_witness_file(dir.path(), kKey, bytes_of(old_doc)));
    // Kill at the k-th point reached (a name may be reached more than once).
    std::size_t earlier = 0;
    for (std::size_t i = 0; i < k; ++i)
      if (points[i] == points[k]) ++earlier;
    const int status = ::hv::test_support::killed_at(
        points[k], earlier, [&] { (void)save_witness_file(dir.path(), kKey, bytes_of(new_doc)); });
    ASSERT_NE(status, ::hv::test_support::kNoChild);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not stopped at the point";
    auto loaded = load_witness_file(dir.path(), kKey);
    ASSERT_TRUE(loaded && *loaded);
    const std::string text((*loaded)->begin(), (*loaded)->end());
    EXPECT_TRUE(text == old_doc || text == new_doc);
    EXPECT_TRUE(parse_witness_document(**loaded));
    // And the next save goes through over whatever the child left.
    ASSERT_TRUE(save_witness_file(dir.path(), kKey, bytes_of(new_doc)));
    EXPECT_EQ(read_file(build_witness_file_path(dir.path(), kKey)), new_doc);
  }
}

// ---- The check at unlock
// -------------------------------------------------------------------------

TEST(WitnessCheck, AlertTimeAndNames) {
  EXPECT_EQ(format_alert_time(1'709'647'620'000), "2024-03-05 14:07 UTC");
  EXPECT_EQ(format_alert_time(0), "1970-01-01 00:00 UTC");
  EXPECT_EQ(format_alert_time(253'402'207'200'000), "9999-12-30 22:00 UTC");
  EXPECT_EQ(format_alert_time(253'402'207'200'001), "an unknown time");
  EXPECT_EQ(format_alert_time(-1), "an unknown time");
  StaffRegistry registry;
  ReplayedStaff s;
  s.profile.display_name = "Dr. Olena";
  registry.emplace(domain::StaffId{uuid_of(0x30, 1)}, s);
  EXPECT_EQ(lookup_staff_display_name(registry, domain::StaffId{uuid_of(0x30, 1)}), "Dr. Olena");
  EXPECT_EQ(lookup_staff_display_name(registry, domain::StaffId{uuid_of(0x30, 2)}), "?");
}

// A vault of ten entries, its replay and a witness file over it.
struct CheckVault {
  testing::ChainVault v;
  testing::Member admin = testing::make_member(1, domain::Role::Admin, "admin");
  testing::Member doctor = testing::make_member(2, domain::Role::Doctor, "doctor");
  testing::Member nurse = testing::make_member(3, domain::Role::Nurse, "nurse");
  std::vector<store::AuditRow> rows;
  AuditReplay replay;
  CheckVault() {
    v.standard_genesis({&admin, &doctor, &nurse});                             // 1..5
    for (int i = 0; i < 5; ++i) v.by(doctor, audit_action::kSessionUnlocked);  // 6..10
    rows = v.rows();
    replay = *verify_audit_chain(v.db(), v.genesis());
    replay.staff_registry.at(nurse.id()).removed_at = 8;  // as if removed at entry 8
    replay.staff_registry.at(doctor.id()).profile.display_name = "Dr. Doe";
  }
  StoredRecord seen(std::uint64_t seq, const testing::Member& m, std::optional<Hash32> hash = {}) {
    const Hash32 h = hash ? *hash : (seq <= rows.size() ? rows[seq - 1].entry_hash : bytes32(44));
    return sign_witness_record(domain::VaultId{uuid_of(0x10)}, v.genesis(), seq, h,
                               1'709'647'620'000, m.id(), m.signer.key);
  }
  WitnessCheck check(const WitnessLoad& loaded, bool verified = true,
                     std::uint64_t checkpoint = 0) {
    const WitnessFacts facts{rows.empty() ? std::nullopt : std::optional(rows.back().seq),
                             replay.staff_registry,
                             replay.acknowledgements,
                             domain::VaultId{uuid_of(0x10)},
                             v.genesis(),
                             checkpoint,
                             verified};
    return check_rollback_witness(loaded, facts, v.db());
  }
  WitnessCheck check_records(const std::vector<StoredRecord>& records, bool verified = true) {
    std::vector<json::Value> values;
    for (const auto& r : records) values.push_back(serialize_witness_record(r));
    return check(std::optional(bytes_of(document_of(values))), verified);
  }
};

std::vector<std::string> codes(const WitnessCheck& c) {
  std::vector<std::string> out;
  for (const auto& a : c.alerts) out.push_back(a.code);
  return out;
}

TEST(WitnessCheck, Matrix) {
  CheckVault cv;
  // No file: nothing to say.
  auto none = cv.check(std::optional<std::vector<std::uint8_t>>());
  EXPECT_TRUE(none.alerts.empty());
  // A load error (a stalled or missing share, a file where the folder should be).
  auto unavailable = cv.check(hv::fail(make_error_code(WitnessIoErrc::TimedOut)));
  ASSERT_EQ(codes(unavailable), std::vector<std::string>{"witness_unavailable"});
  EXPECT_EQ(unavailable.alerts[0].detail,
            "The rollback witness couldn't be read, so restoring an old copy of the vault can't be "
            "detected right now.");
  // A malformed file and one over 65536 bytes.
  for (const std::string& bad : {std::string("{\"format\":"), std::string(70'000, ' ')}) {
    auto damaged = cv.check(std::optional(bytes_of(bad)));
    ASSERT_EQ(codes(damaged), std::vector<std::string>{"witness_invalid"});
    EXPECT_EQ(damaged.alerts[0].detail,
              "The rollback witness file is damaged or isn't a witness file; it is replaced.");
  }
  // Records this copy confirms go; nothing is raised.
  auto confirmed = cv.check_records({cv.seen(10, cv.doctor), cv.seen(7, cv.admin)});
  EXPECT_TRUE(confirmed.alerts.empty());
  EXPECT_EQ(confirmed.records_to_remove.size(), 2u);
  // A record for a seq this log lacks.
  auto beyond = cv.check_records({cv.seen(12, cv.doctor)});
  ASSERT_EQ(codes(beyond), std::vector<std::string>{"vault_rolled_back"});
  EXPECT_EQ(
      beyond.alerts[0].detail,
      "Dr. Doe saw entry 12 of this vault's log on 2024-03-05 14:07 UTC, but this copy ends at "
      "entry 10.");
  ASSERT_EQ(beyond.rollback_evidence.size(), 1u);
  // A record with another hash.
  auto other = cv.check_records({cv.seen(9, cv.admin, bytes32(55))});
  ASSERT_EQ(codes(other), std::vector<std::string>{"vault_rolled_back"});
  EXPECT_EQ(other.alerts[0].detail,
            "Member 1 saw entry 9 of this vault's log on 2024-03-05 14:07 UTC, and this copy holds "
            "a different entry there.");
  // Signed by a member removed at 8: valid at 7, not at 8.
  auto removed =
      cv.check_records({cv.seen(7, cv.nurse, bytes32(3)), cv.seen(8, cv.nurse, bytes32(3))});
  EXPECT_EQ(codes(removed), (std::vector<std::string>{"witness_invalid", "vault_rolled_back"}));
  EXPECT_EQ(removed.alerts[0].detail,
            "1 rollback witness record(s) aren't valid (forged, damaged or from another vault) and "
            "were set aside.");
  EXPECT_EQ(removed.records_to_remove.size(), 1u);
  // From another vault, or with a flipped signature bit: kept while the log does not verify.
  StoredRecord flipped = cv.seen(10, cv.doctor);
  flipped.signature[5] = flipped.signature[5] == '0' ? '1' : '0';
  StoredRecord foreign = cv.seen(10, cv.doctor);
  foreign.vault_id = domain::VaultId{uuid_of(0x11)};
  auto unverified = cv.check_records({flipped, foreign}, false);
  ASSERT_EQ(codes(unverified), std::vector<std::string>{"witness_invalid"});
  EXPECT_EQ(unverified.alerts[0].detail,
            "2 rollback witness record(s) aren't valid (forged, damaged or from another vault) and "
            "are kept until the audit log verifies again.");
  EXPECT_TRUE(unverified.records_to_remove.empty());
  // Two contradicting records with the same greatest seq: the later one in the file is named.
  auto two =
      cv.check_records({cv.seen(15, cv.admin), cv.seen(15, cv.doctor), cv.seen(11, cv.doctor)});
  ASSERT_EQ(two.alerts.size(), 1u);
  EXPECT_EQ(two.alerts[0].detail.substr(0, 22), "Dr. Doe saw entry 15 o");
  // A contradicting record that an acknowledgement lists: no alert, removed.
  const StoredRecord acked = cv.seen(14, cv.doctor);
  cv.replay.acknowledgements.push_back(ReplayedAcknowledgement{
      {{14, *parse_hex_32(acked.entry_hash)}}, 10, 1'000, cv.admin.id(), false});
  auto quiet = cv.check_records({acked});
  EXPECT_TRUE(quiet.alerts.empty());
  EXPECT_EQ(quiet.records_to_remove.size(), 1u);
  // A contradicting record from after 9999-12-30 22:00 UTC.
  StoredRecord late =
      sign_witness_record(domain::VaultId{uuid_of(0x10)}, cv.v.genesis(), 20, bytes32(2),
                          253'402'300'000'000, cv.doctor.id(), cv.doctor.signer.key);
  auto unknown_time = cv.check_records({late});
  ASSERT_EQ(unknown_time.alerts.size(), 1u);
  EXPECT_NE(unknown_time.alerts[0].detail.find("on an unknown time, but"), std::string::npos);
}

TEST(WitnessCheck, AcknowledgementAlert) {
  CheckVault cv;
  auto ack = [&](std::uint64_t seq, std::uint64_t at, bool from_restore,
                 const testing::Member& by) {
    cv.replay.acknowledgements.push_back(
        ReplayedAcknowledgement{{}, seq, at, by.id(), from_restore});
  };
  ack(5, 1'709'647'620'000, false, cv.admin);    // before the checkpoint
  ack(12, 1'709'647'680'000, false, cv.admin);   // announced
  ack(12, 1'709'647'740'000, false, cv.doctor);  // the later of equal seqs
  ack(20, 1'709'647'800'000, true, cv.admin);    // an administrator's own restore: never
  auto c = cv.check(std::optional<std::vector<std::uint8_t>>(), true, 6);
  ASSERT_TRUE(c.acknowledgement_alert);
  EXPECT_EQ(c.acknowledgement_alert->code, "vault_rollback_acknowledged");
  EXPECT_EQ(c.acknowledgement_alert->detail, "Acknowledged by Dr. Doe on 2024-03-05 14:09 UTC.");
  EXPECT_FALSE(
      cv.check(std::optional<std::vector<std::uint8_t>>(), true, 12).acknowledgement_alert);
}

// The tamper that the chain alone cannot see: the tail of the log cut off.
TEST(WitnessCheck, ATruncatedLogIsARollback) {
  CheckVault cv;
  const StoredRecord head = cv.seen(10, cv.doctor);
  EXPECT_TRUE(cv.check_records({head}).alerts.empty());
  cv.v.exec("DELETE FROM audit_log WHERE seq > 8");
  auto replay = verify_audit_chain(cv.v.db(), cv.v.genesis());
  ASSERT_TRUE(replay);
  EXPECT_FALSE(replay->failure);
  cv.rows.resize(8);
  auto c = cv.check_records({head});
  ASSERT_EQ(codes(c), std::vector<std::string>{"vault_rolled_back"});
  EXPECT_EQ(
      c.alerts[0].detail,
      "Dr. Doe saw entry 10 of this vault's log on 2024-03-05 14:07 UTC, but this copy ends at "
      "entry 8.");
  ASSERT_EQ(c.rollback_evidence.size(), 1u);
  EXPECT_EQ(c.rollback_evidence[0], head);
  EXPECT_TRUE(c.records_to_remove.empty());
}

TEST(WitnessCheck, EmptyLogEndsAtZero) {
  CheckVault cv;
  cv.rows.clear();
  auto c = cv.check_records({cv.seen(3, cv.doctor, bytes32(4))});
  // seq 3 is still in the database, with another hash; the head named is this copy's: 0.
  ASSERT_EQ(c.alerts.size(), 1u);
  EXPECT_NE(c.alerts[0].detail.find("this copy ends at entry 0."), std::string::npos);
}

}  // namespace
}  // namespace hv::app
