#include <hv/app/audit/entry.hpp>
#include <hv/app/audit/verify.hpp>
#include <hv/app/forms/audit_details.hpp>
#include <hv/base/hex.hpp>
#include <hv/base/thread_pool.hpp>
#include <hv/crypto/sign.hpp>
#include "forms/backup_forms.hpp"

#include "verify_internal.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace hv::app {

namespace detail {
namespace {
std::atomic<PageSourceHook> g_page_hook{nullptr};
}
void set_page_source_hook(PageSourceHook hook) noexcept { g_page_hook.store(hook); }
}  // namespace detail

namespace cf = chain_failure;

// Decodes into `var`, or fails the entry with the decoder's failure text.
// NOLINTBEGIN(bugprone-macro-parentheses): `var` is a declaration, not an expression.
#define HV_TRY_OR(var, expr)                                                    \
  auto&& HV_CONCAT(hv_or_, __LINE__) = (expr);                                  \
  if (!HV_CONCAT(hv_or_, __LINE__)) return HV_CONCAT(hv_or_, __LINE__).error(); \
  var = *HV_CONCAT(hv_or_, __LINE__)
// NOLINTEND(bugprone-macro-parentheses)
using Failure = std::optional<std::string_view>;

// ---- Hex ------------------------------------------------------------------------------------

std::optional<Hash32> decode_hex32(std::string_view text) { return parse_hex_32(text); }

hv::Result<Hash32, std::string_view> decode_genesis_hash(std::string_view text) {
  auto bytes = decode_hex32(text);
  if (!bytes) return hv::fail(cf::kGenesisMalformed);
  return *bytes;
}

std::optional<Hash32> decode_signing_key_hex(std::string_view text) {
  auto bytes = decode_hex32(text);
  if (!bytes || !crypto::parse_verifying_key(*bytes)) return std::nullopt;
  return bytes;
}

std::optional<Hash32> decode_agreement_key_hex(std::string_view text) {
  auto bytes = decode_hex32(text);
  if (!bytes || !crypto::check_agreement_public_key(*bytes)) return std::nullopt;
  return bytes;
}

// ---- Entry parsers ----------------------------------------------------------------------------

std::optional<LoggedVersion> parse_record_change_entry(const store::AuditRow& entry,
                                                       const domain::StaffId& actor) {
  LoggedChange change;
  if (entry.action == audit_action::kRecordCreated) {
    change = LoggedChange::Created;
  } else if (entry.action == audit_action::kRecordAmended) {
    change = LoggedChange::Amended;
  } else if (entry.action == audit_action::kRecordEnteredInError) {
    change = LoggedChange::EnteredInError;
  } else {
    return std::nullopt;
  }
  if (!entry.patient_id || !entry.record_id) return std::nullopt;
  auto detail = decode_change_detail(detail_of(entry));
  if (!detail) return std::nullopt;
  auto content = decode_hex32(detail->content);
  if (!content) return std::nullopt;
  return LoggedVersion{
      change,  hv::Uuid{*entry.patient_id}, hv::Uuid{*entry.record_id}, detail->version, actor,
      *content};
}

namespace {

std::optional<std::vector<AcknowledgedPosition>> decode_positions(
    const std::vector<AcknowledgedRecord>& records) {
  std::vector<AcknowledgedPosition> out;
  out.reserve(records.size());
  for (const AcknowledgedRecord& r : records) {
    auto hash = decode_hex32(r.entry_hash);
    if (!hash) return std::nullopt;
    out.push_back({r.seq, *hash});
  }
  return out;
}

}  // namespace

std::optional<ReplayedAcknowledgement> parse_acknowledgement_entry(const store::AuditRow& entry,
                                                                   const domain::StaffId& actor) {
  auto detail = decode_acknowledgement_detail(detail_of(entry));
  if (!detail) return std::nullopt;
  auto records = decode_positions(detail->records);
  if (!records) return std::nullopt;
  return ReplayedAcknowledgement{std::move(*records), entry.seq, entry.at_ms, actor, false};
}

std::optional<std::string_view> replay_staff_added(
    const store::AuditRow& entry, StaffRegistry& registry,
    const std::optional<RecoveryPrincipal>& principal) {
  auto detail = decode_enrollment_detail(detail_of(entry));
  if (!detail) return cf::kEnrollmentMalformed;
  if (!domain::check_staff_profile(detail->staff)) return cf::kEnrollmentMalformed;
  if (principal && detail->staff.id == principal->principal_id) return cf::kStaffIdTakenByRecovery;
  auto signing = decode_signing_key_hex(detail->signing_key);
  auto agreement = decode_agreement_key_hex(detail->agreement_key);
  if (!signing || !agreement) return cf::kEnrollmentKey;
  ReplayedStaff member;
  member.added_at = entry.seq;
  member.profile = std::move(detail->staff);
  member.signing_key = *signing;
  member.agreement_key = *agreement;
  return enroll_staff_in_replay(registry, std::move(member));
}

namespace {

// ---- Per-entry checks (hash, key, signature): the parallel part
// ----------------------------------

// The checks of one entry that need no other entry, in the walk's order:
// hash, signer key, signature. The applying thread reads the first failure.
enum class EntryCheck : std::uint8_t { Ok = 0, BadHash = 1, BadKey = 2, BadSignature = 3 };

// Remembers the keys found valid on this thread: the signers of a log are
// few, and whether bytes are a valid key is a pure function of the bytes, so
// the answer can be reused by every later walk.
class ValidKeys {
 public:
  bool contains_or_adds(const Hash32& candidate) {
    for (std::size_t i = 0; i < m_size; ++i) {
      if (m_keys[i] == candidate) return true;
    }
    if (!crypto::parse_verifying_key(candidate)) return false;
    m_keys[m_next] = candidate;
    m_next = (m_next + 1) % m_keys.size();
    if (m_size < m_keys.size()) ++m_size;
    return true;
  }

 private:
  std::array<Hash32, 16> m_keys{};
  std::size_t m_size = 0;
  std::size_t m_next = 0;
};

ValidKeys& valid_keys() {
  thread_local ValidKeys keys;
  return keys;
}

EntryCheck check_entry(const store::AuditRow& entry, ValidKeys& keys) {
  if (hash_audit_entry(entry) != entry.entry_hash) return EntryCheck::BadHash;
  if (!keys.contains_or_adds(entry.signer_key)) return EntryCheck::BadKey;
  if (!crypto::verify_signature(entry.signer_key, entry.entry_hash, entry.signature)) {
    return EntryCheck::BadSignature;
  }
  return EntryCheck::Ok;
}

// A page read from the log and the checks of its entries, filled in by the
// pool (or inline for the sequential walk).
struct CheckedPage {
  store::ListedRows<store::AuditRow> listed;
  std::vector<EntryCheck> checks;
  // The logged version of each record change entry, parsed ahead (a pure
  // function of the entry; its actor is the entry's own).
  std::vector<std::optional<LoggedVersion>> changes;
  hv::ThreadPool::Batch batch;
};

bool is_record_change(std::string_view action) {
  return action == audit_action::kRecordCreated || action == audit_action::kRecordAmended ||
         action == audit_action::kRecordEnteredInError;
}

constexpr std::size_t kChunk = 25;

void check_range(CheckedPage& page, std::size_t begin, std::size_t end) {
  ValidKeys& keys = valid_keys();
  for (std::size_t i = begin; i < end; ++i) {
    const store::AuditRow& e = page.listed.rows[i];
    page.checks[i] = check_entry(e, keys);
    if (e.actor_id && is_record_change(e.action)) {
      page.changes[i] = parse_record_change_entry(e, domain::StaffId{hv::Uuid{*e.actor_id}});
    }
  }
}

// Hands a page's checks to the pool, or runs them here without one.
void start_checks(hv::ThreadPool* pool, CheckedPage& page) {
  const std::size_t n = page.listed.rows.size();
  page.checks.assign(n, EntryCheck::Ok);
  page.changes.assign(n, std::nullopt);
  if (pool == nullptr) {
    check_range(page, 0, n);
    return;
  }
  for (std::size_t begin = 0; begin < n; begin += kChunk) {
    const std::size_t end = std::min(n, begin + kChunk);
    pool->submit(page.batch, [&page, begin, end] { check_range(page, begin, end); });
  }
}

void finish_checks(hv::ThreadPool* pool, CheckedPage& page) {
  if (pool != nullptr) pool->wait(page.batch);
}

// ---- Pages read ahead on connections of their own ----------------------------------------

// The start of the k-th page of a log whose entries are numbered 1, 2, 3, ...
// without a gap: where the walk asks for the next page while the log is whole.
std::uint64_t dense_page_start(std::uint64_t k) { return 1 + k * kAuditPageSize; }

// Pages each reader may read ahead of the walk.
constexpr std::size_t kPagesReadAhead = 4;

bool is_short_page(const store::ListedRows<store::AuditRow>& listed) {
  return listed.rows.size() + listed.skipped < kAuditPageSize;
}

// Reads the pages of a whole log ahead of the walk, each reader on a thread
// and a read-only connection of its own (reader r reads pages r, r + R, ...),
// and hands each page's checks to the pool once read. A page is the very
// query the walk would run on its own connection (entries from a start, at
// most a page of them) on the same committed state, so a page read here is
// the page the walk would have read, as long as it starts where the walk
// asks: the walk takes the pages in order, and the first time it asks for
// another start (a gap, the log's end) or a read here failed, it reads that
// page and every later one itself. At most `window` pages wait to be taken.
class PageReaders {
 public:
  PageReaders(std::vector<store::VaultDb> connections, hv::ThreadPool* pool, std::size_t window)
      : m_connections(std::move(connections)),
        m_pool(pool),
        m_window(window),
        m_reading(m_connections.size()) {
    // Each reader waits for room while the walk takes pages: each needs a
    // worker of its own. A reader that could not start leaves its pages
    // unread: stop at the first of them, which the walk then reads itself.
    const std::size_t started = m_reading.size();
    if (started < m_connections.size()) m_end = started;
    for (std::size_t r = 0; r < started; ++r) m_reading.submit(m_readers, [this, r] { run(r); });
  }
  ~PageReaders() {
    stop();
    m_reading.wait(m_readers);
    // Pages read but never taken may still be checked by the pool.
    for (auto& [index, page] : m_pages) {
      if (page) finish_checks(m_pool, *page);
    }
  }
  PageReaders(const PageReaders&) = delete;
  PageReaders& operator=(const PageReaders&) = delete;

  // The page from `first_seq` with its checks started, or none: the walk
  // then reads it on its own connection.
  std::unique_ptr<CheckedPage> take(std::uint64_t first_seq) {
    std::unique_lock<std::mutex> lock(m_mutex);
    const std::uint64_t k = m_next;
    if (m_stopping || k >= m_end || first_seq != dense_page_start(k)) {
      stop_locked();
      return nullptr;
    }
    m_ready.wait(lock, [&] { return m_pages.contains(k) || k >= m_end; });
    const auto it = m_pages.find(k);
    if (it == m_pages.end() || !it->second) {
      stop_locked();
      return nullptr;
    }
    std::unique_ptr<CheckedPage> page = std::move(it->second);
    m_pages.erase(it);
    ++m_next;
    m_room.notify_all();
    return page;
  }

 private:
  void stop() {
    std::lock_guard<std::mutex> lock(m_mutex);
    stop_locked();
  }
  void stop_locked() {
    m_stopping = true;
    m_room.notify_all();
    m_ready.notify_all();
  }

  void run(std::size_t r) {
    store::VaultRepo repo(m_connections[r]);
    for (std::uint64_t k = r;; k += m_connections.size()) {
      {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [&] { return m_stopping || k >= m_end || k < m_next + m_window; });
        if (m_stopping || k >= m_end) return;
      }
      auto page = std::make_unique<CheckedPage>();
      auto listed = repo.select_audit_page_from(dense_page_start(k), kAuditPageSize);
      const bool read = listed.has_value();
      if (read) {
        page->listed = std::move(*listed);
        start_checks(m_pool, *page);
      }
      // A short page holds the log's last entry: no page after it exists. A
      // page that could not be read is the walk's to read.
      const bool last = !read || is_short_page(page->listed);
      std::lock_guard<std::mutex> lock(m_mutex);
      if (read) m_pages.emplace(k, std::move(page));
      if (last) m_end = std::min(m_end, read ? k + 1 : k);
      m_ready.notify_all();
      if (last) {
        m_room.notify_all();
        return;
      }
    }
  }

  std::vector<store::VaultDb> m_connections;
  hv::ThreadPool* m_pool;
  std::size_t m_window;
  std::mutex m_mutex;
  std::condition_variable m_ready, m_room;
  std::map<std::uint64_t, std::unique_ptr<CheckedPage>> m_pages;  // read, not yet taken
  std::uint64_t m_next = 0;                                       // the page the walk takes next
  std::uint64_t m_end = UINT64_MAX;  // no page at or after this one is read here
  bool m_stopping = false;
  hv::ThreadPool m_reading;  // one worker for each reader
  hv::ThreadPool::Batch m_readers;
};

// Where the walk's pages come from: its own connection, or readers ahead of it.
class PageSource {
 public:
  PageSource(store::VaultDb& db, hv::ThreadPool* pool, PageReaders* readers)
      : m_repo(db), m_pool(pool), m_readers(readers) {}

  // The page from `first_seq`, its checks started.
  store::Result<std::unique_ptr<CheckedPage>> read(std::uint64_t first_seq) {
    const auto hook = detail::g_page_hook.load();
    if (m_readers != nullptr) {
      if (auto page = m_readers->take(first_seq)) {
        if (hook != nullptr) hook(true);
        return page;
      }
      m_readers = nullptr;
    }
    if (hook != nullptr) hook(false);
    auto page = std::make_unique<CheckedPage>();
    HV_TRY(page->listed, m_repo.select_audit_page_from(first_seq, kAuditPageSize));
    start_checks(m_pool, *page);
    return page;
  }

 private:
  store::VaultRepo m_repo;
  hv::ThreadPool* m_pool;
  PageReaders* m_readers;
};

// ---- The signer rules and the replay: the sequential part ---------------------------------------

class Walk {
 public:
  explicit Walk(const Hash32& genesis) : m_genesis(genesis) {}

  AuditReplay& replay() { return m_replay; }
  std::uint64_t expected() const { return m_expected; }

  // The first failing check of the entry, in the walk's order, or none when it
  // is accepted (its effects applied).
  Failure accept(const store::AuditRow& e, EntryCheck check,
                 std::optional<LoggedVersion>* parsed_change = nullptr) {
    m_parsed_change = parsed_change;
    if (e.seq != m_expected) return cf::kGap;
    if (e.prev_hash != m_last_hash) return cf::kLinkBroken;
    switch (check) {
      case EntryCheck::BadHash:
        return cf::kHashMismatch;
      case EntryCheck::BadKey:
        return cf::kInvalidSignerKey;
      case EntryCheck::BadSignature:
        return cf::kInvalidSignature;
      case EntryCheck::Ok:
        break;
    }
    Failure failure;
    if (e.seq == 1) {
      failure = genesis_rules(e);
    } else if (!e.actor_id) {
      failure = system_rules(e);
    } else {
      m_in_genesis_block = false;
      const domain::StaffId actor{hv::Uuid{*e.actor_id}};
      if (m_replay.recovery && m_replay.recovery->principal_id == actor) {
        failure = recovery_rules(e, actor);
      } else {
        failure = member_rules(e, actor);
      }
    }
    if (failure) return failure;
    ++m_replay.entries_checked;
    m_replay.head = store::AuditHead{e.seq, e.entry_hash};
    m_last_hash = e.entry_hash;
    m_expected = e.seq + 1;
    return std::nullopt;
  }

 private:
  Failure genesis_rules(const store::AuditRow& e) {
    if (e.entry_hash != m_genesis) return cf::kGenesisForeign;
    auto detail = decode_genesis_detail(detail_of(e));
    if (!detail) return cf::kGenesisMalformed;
    const auto device_key = decode_signing_key_hex(detail->device_key);
    if (e.action != audit_action::kVaultCreated || e.actor_id || !device_key ||
        *device_key != e.signer_key) {
      return cf::kGenesisSigner;
    }
    if (detail->keys) {
      HV_TRY_OR(auto vault, decode_genesis_hash(detail->keys->vault));
      HV_TRY_OR(auto demographics, decode_genesis_hash(detail->keys->demographics));
      HV_TRY_OR(auto clinical, decode_genesis_hash(detail->keys->clinical));
      m_replay.vault_key_id = vault;
      m_replay.demographics_key_id = demographics;
      m_replay.clinical_key_id = clinical;
    }
    m_device_key = e.signer_key;
    return std::nullopt;
  }

  Failure system_rules(const store::AuditRow& e) {
    if (!m_in_genesis_block) return cf::kSystemOutsideGenesis;
    if (e.signer_key != m_device_key) return cf::kSystemNotDevice;
    if (e.action == audit_action::kVaultSeeded) return std::nullopt;
    if (e.action == audit_action::kPatientRegistered) {
      if (!e.patient_id) return cf::kRegistrationWithoutPatient;
      auto detail = decode_registration_detail(detail_of(e));
      if (!detail) return cf::kRegistrationMalformed;
      auto demographics = decode_hex32(detail->demographics);
      auto versions = decode_hex32(detail->versions);
      if (!demographics || !versions) return cf::kRegistrationMalformed;
      const hv::Uuid patient{*e.patient_id};
      if (m_replay.registered_patients.contains(patient)) return cf::kPatientTwice;
      m_replay.registered_patients.emplace(patient, RegisteredPatient{*demographics, *versions});
      return std::nullopt;
    }
    if (e.action == audit_action::kStaffEnrolled) {
      auto detail = decode_enrollment_detail(detail_of(e));
      if (!detail) return cf::kEnrollmentMalformed;
      auto signing = decode_signing_key_hex(detail->signing_key);
      if (!signing) return cf::kEnrollmentKey;
      ReplayedStaff member;
      member.profile = std::move(detail->staff);
      member.signing_key = *signing;
      member.agreement_key = decode_agreement_key_hex(detail->agreement_key);
      return enroll_staff_in_replay(m_replay.staff_registry, std::move(member));
    }
    return cf::kUnexpectedSystem;
  }

  Failure recovery_rules(const store::AuditRow& e, const domain::StaffId& actor) {
    RecoveryPrincipal& principal = *m_replay.recovery;
    if (e.signer_key != principal.signing_key) return cf::kNotSignedByActor;
    if (e.action == audit_action::kVaultRecoveryUsed && !principal.used_at) {
      principal.used_at = e.seq;
      m_replay.last_recovery_use = e.seq;
      m_replay.recovery_uses.insert(actor);
      return std::nullopt;
    }
    if (e.action == audit_action::kStaffAdded && principal.used_at &&
        *principal.used_at == e.seq - 1) {
      auto detail = decode_enrollment_detail(detail_of(e));
      if (!detail) return cf::kEnrollmentMalformed;
      if (detail->staff.role != domain::Role::Admin) return cf::kRecoveryAddsAdmins;
      return replay_staff_added(e, m_replay.staff_registry, m_replay.recovery);
    }
    return cf::kNotRecoveryEntry;
  }

  // The rules of the entries of members: what each action needs of its
  // signer for an effect, and the effect.
  struct Signer {
    const domain::StaffId& id;
    const ReplayedStaff& member;
    bool clinical;
    bool admin() const { return member.profile.role == domain::Role::Admin; }
  };
  using Condition = bool (*)(const Walk&, const Signer&);
  using Effect = Failure (*)(Walk&, const store::AuditRow&, const Signer&);
  struct MemberRule {
    std::string_view action;
    Condition condition;
    Effect effect;
  };

  static bool any_member(const Walk&, const Signer&) { return true; }
  static bool administrator(const Walk&, const Signer& s) { return s.admin(); }
  static bool clinical_doctor(const Walk&, const Signer& s) {
    return s.clinical && s.member.profile.role == domain::Role::Doctor;
  }
  static bool clinical_rotation(const Walk& w, const Signer& s) {
    return s.clinical && w.m_replay.clinical_rotation_pending;
  }

  static Failure staff_added(Walk& w, const store::AuditRow& e, const Signer&) {
    return replay_staff_added(e, w.m_replay.staff_registry, w.m_replay.recovery);
  }
  static Failure staff_removed(Walk& w, const store::AuditRow& e, const Signer& s) {
    auto detail = decode_removed_detail(detail_of(e));
    if (!detail) return cf::kRemovalMalformed;
    if (detail->staff == s.id) return std::nullopt;
    const auto it = w.m_replay.staff_registry.find(detail->staff);
    if (it != w.m_replay.staff_registry.end() && !it->second.removed_at) {
      it->second.removed_at = e.seq;
    }
    return std::nullopt;
  }
  static Failure keys_rotated(Walk& w, const store::AuditRow& e, const Signer&) {
    auto detail = decode_keys_rotated_detail(detail_of(e));
    if (!detail) return cf::kKeyRotationMalformed;
    auto vault = decode_hex32(detail->vault);
    auto demographics = decode_hex32(detail->demographics);
    if (!vault || !demographics) return cf::kKeyRotationMalformed;
    w.m_replay.vault_key_id = vault;
    w.m_replay.demographics_key_id = demographics;
    if (detail->clinical_pending) w.m_replay.clinical_rotation_pending = true;
    return std::nullopt;
  }
  static Failure clinical_key_rotated(Walk& w, const store::AuditRow& e, const Signer&) {
    auto detail = decode_clinical_rotated_detail(detail_of(e));
    if (!detail) return cf::kClinicalRotationMalformed;
    auto clinical = decode_hex32(detail->clinical);
    if (!clinical) return cf::kClinicalRotationMalformed;
    w.m_replay.clinical_key_id = clinical;
    w.m_replay.clinical_rotation_pending = false;
    return std::nullopt;
  }
  static Failure key_granted(Walk& w, const store::AuditRow& e, const Signer& s) {
    auto detail = decode_key_granted_detail(detail_of(e));
    if (!detail) return cf::kKeyGrantMalformed;
    auto clinical = decode_hex32(detail->clinical);
    if (!clinical) return cf::kKeyGrantMalformed;
    AuditReplay& r = w.m_replay;
    if (r.clinical_key_id && *r.clinical_key_id != *clinical) return std::nullopt;
    if (detail->staff == s.id) return std::nullopt;
    const auto it = r.staff_registry.find(detail->staff);
    if (it == r.staff_registry.end() || it->second.profile.role == domain::Role::Admin) {
      return std::nullopt;
    }
    r.clinical_grants[detail->staff].push_back(*clinical);
    return std::nullopt;
  }
  static Failure key_received(Walk& w, const store::AuditRow& e, const Signer& s) {
    auto detail = decode_key_received_detail(detail_of(e));
    if (!detail) return cf::kKeyReceiptMalformed;
    auto clinical = decode_hex32(detail->clinical);
    if (!clinical) return cf::kKeyReceiptMalformed;
    const auto granted = list_granted_clinical_key_ids(w.m_replay, s.id);
    if (std::find(granted.begin(), granted.end(), *clinical) != granted.end()) {
      w.m_replay.clinical_receipts.insert(s.id);
    }
    return std::nullopt;
  }
  static Failure record_change(Walk& w, const store::AuditRow& e, const Signer& s) {
    auto version =
        w.m_parsed_change != nullptr ? *w.m_parsed_change : parse_record_change_entry(e, s.id);
    if (!version) return cf::kRecordChangeMalformed;
    w.m_replay.logged_versions.push_back(*version);
    return std::nullopt;
  }
  static Failure restored(Walk& w, const store::AuditRow& e, const Signer& s) {
    auto detail = decode_restored_detail(detail_of(e));
    if (!detail) return cf::kRestoreMalformed;
    auto records = decode_positions(detail->records);
    if (!records) return cf::kRestoreMalformed;
    const ReplayedRestore restore{s.id, e.seq, e.at_ms, detail->held_until_ms};
    w.m_replay.restores.push_back(restore);
    if (s.admin()) {
      w.m_replay.acknowledgements.push_back(
          ReplayedAcknowledgement{std::move(*records), e.seq, e.at_ms, s.id, true});
      w.m_replay.pending_restore.reset();
    } else {
      w.m_replay.pending_restore = restore;
    }
    return std::nullopt;
  }
  static Failure backup_created(Walk& w, const store::AuditRow& e, const Signer&) {
    auto detail = decode_backup_created_detail(detail_of(e));
    if (!detail) return cf::kBackupMalformed;
    w.m_replay.backups.push_back(ReplayedBackup{std::move(detail->id), e.at_ms});
    return std::nullopt;
  }
  static Failure backup_configured(Walk& w, const store::AuditRow& e, const Signer&) {
    auto detail = decode_backup_configured_detail(detail_of(e));
    if (!detail) return cf::kBackupConfigurationMalformed;
    w.m_replay.backup_destinations = std::move(detail->destinations);
    return std::nullopt;
  }
  static Failure recovery_configured(Walk& w, const store::AuditRow& e, const Signer&) {
    auto detail = decode_recovery_configured_detail(detail_of(e));
    if (!detail) return cf::kRecoveryMalformed;
    const domain::StaffId principal{detail->principal};
    if (w.m_replay.staff_registry.contains(principal)) return cf::kRecoveryMalformed;
    auto signing = decode_signing_key_hex(detail->signing_key);
    auto agreement = decode_agreement_key_hex(detail->agreement_key);
    if (!signing || !agreement) return cf::kRecoveryMalformed;
    w.m_replay.recovery = RecoveryPrincipal{std::nullopt, principal, *signing, *agreement};
    return std::nullopt;
  }
  static Failure rollback_acknowledged(Walk& w, const store::AuditRow& e, const Signer& s) {
    auto ack = parse_acknowledgement_entry(e, s.id);
    if (!ack) return cf::kAcknowledgementMalformed;
    w.m_replay.acknowledgements.push_back(std::move(*ack));
    w.m_replay.pending_restore.reset();
    return std::nullopt;
  }
  static Failure genesis_outside(Walk&, const store::AuditRow&, const Signer&) {
    return cf::kGenesisOutsideBlock;
  }

  static constexpr std::array<MemberRule, 18> kMemberRules{{
      {audit_action::kStaffAdded, administrator, staff_added},
      {audit_action::kStaffRemoved, administrator, staff_removed},
      {audit_action::kVaultKeysRotated, administrator, keys_rotated},
      {audit_action::kVaultClinicalKeyRotated, clinical_rotation, clinical_key_rotated},
      {audit_action::kStaffKeyGranted, clinical_doctor, key_granted},
      {audit_action::kStaffKeyReceived, any_member, key_received},
      {audit_action::kRecordCreated, any_member, record_change},
      {audit_action::kRecordAmended, any_member, record_change},
      {audit_action::kRecordEnteredInError, any_member, record_change},
      {audit_action::kVaultRestored, any_member, restored},
      {audit_action::kBackupCreated, any_member, backup_created},
      {audit_action::kBackupConfigured, administrator, backup_configured},
      {audit_action::kVaultRecoveryConfigured, administrator, recovery_configured},
      {audit_action::kVaultRollbackAcknowledged, administrator, rollback_acknowledged},
      {audit_action::kVaultCreated, any_member, genesis_outside},
      {audit_action::kVaultSeeded, any_member, genesis_outside},
      {audit_action::kStaffEnrolled, any_member, genesis_outside},
      {audit_action::kPatientRegistered, any_member, genesis_outside},
  }};

  Failure member_rules(const store::AuditRow& e, const domain::StaffId& actor) {
    const auto it = m_replay.staff_registry.find(actor);
    if (it == m_replay.staff_registry.end()) return cf::kUnknownStaff;
    const ReplayedStaff& member = it->second;
    if (e.signer_key != member.signing_key) return cf::kNotSignedByActor;
    if (member.removed_at) return cf::kRemovedStaff;
    const Signer signer{it->first, member, has_replayed_clinical_access(m_replay, actor)};
    for (const MemberRule& rule : kMemberRules) {
      if (rule.action != e.action) continue;
      if (!rule.condition(*this, signer)) return std::nullopt;
      return rule.effect(*this, e, signer);
    }
    return std::nullopt;  // an action without a rule: accepted, no effect
  }

  AuditReplay m_replay;
  Hash32 m_genesis;
  std::uint64_t m_expected = 1;
  Hash32 m_last_hash{};
  Hash32 m_device_key{};
  bool m_in_genesis_block = true;
  std::optional<LoggedVersion>* m_parsed_change = nullptr;
};

// ---- The scan after a break ------------------------------------------------------------------

store::Result<void> collect_backup_facts_after_break(store::VaultDb& db, std::uint64_t from,
                                                     AuditReplay& replay, hv::ThreadPool* pool) {
  store::VaultRepo repo(db);
  std::vector<std::vector<std::string>> remembered;  // oldest first
  for (;;) {
    HV_TRY(const std::optional<std::uint64_t> end,
           repo.select_audit_page_end(from, kAuditPageSize));
    if (!end) break;
    CheckedPage page;
    HV_TRY(page.listed, repo.select_audit_page_from(from, kAuditPageSize));
    start_checks(pool, page);
    finish_checks(pool, page);
    for (std::size_t i = 0; i < page.listed.rows.size(); ++i) {
      const store::AuditRow& e = page.listed.rows[i];
      if (page.checks[i] != EntryCheck::Ok || !e.actor_id) continue;
      const auto it = replay.staff_registry.find(domain::StaffId{hv::Uuid{*e.actor_id}});
      if (it == replay.staff_registry.end() || it->second.signing_key != e.signer_key) continue;
      if (e.action == audit_action::kBackupCreated) {
        if (auto detail = decode_backup_created_detail(detail_of(e))) {
          replay.backups.push_back(ReplayedBackup{std::move(detail->id), e.at_ms});
        }
      } else if (e.action == audit_action::kBackupConfigured &&
                 it->second.profile.role == domain::Role::Admin) {
        if (auto detail = decode_backup_configured_detail(detail_of(e))) {
          remembered.push_back(std::move(detail->destinations));
        }
      }
    }
    if (*end == UINT64_MAX) break;
    from = *end + 1;
  }
  if (remembered.empty()) return {};
  constexpr std::size_t kMaxDestinations = 8;
  std::vector<std::string> merged;
  auto add_all = [&merged](const std::vector<std::string>& list) {
    for (const std::string& d : list) {
      if (merged.size() >= kMaxDestinations) return;
      if (std::find(merged.begin(), merged.end(), d) == merged.end()) merged.push_back(d);
    }
  };
  for (auto it = remembered.rbegin(); it != remembered.rend(); ++it) add_all(*it);
  if (replay.backup_destinations) add_all(*replay.backup_destinations);
  replay.backup_destinations = std::move(merged);
  return {};
}

store::Result<AuditReplay> walk_chain(store::VaultDb& db, const Hash32& expected_genesis,
                                      hv::ThreadPool* pool, PageReaders* readers = nullptr) {
  PageSource source(db, pool, readers);
  Walk walk(expected_genesis);
  auto broken = [&](std::uint64_t seq, std::string_view reason) -> store::Result<AuditReplay> {
    walk.replay().failure = ChainFailure{seq, std::string(reason)};
    HV_TRY_VOID(collect_backup_facts_after_break(db, seq, walk.replay(), pool));
    return std::move(walk.replay());
  };

  HV_TRY(std::unique_ptr<CheckedPage> current, source.read(1));
  for (;;) {
    const auto& rows = current->listed.rows;
    if (rows.empty() && current->listed.skipped == 0) {
      finish_checks(pool, *current);
      if (walk.expected() == 1)
        walk.replay().failure = ChainFailure{1, std::string(cf::kGenesisMissing)};
      return std::move(walk.replay());
    }
    // While this page is checked and applied, the next one is read and checked
    // too: the page after an accepted page starts right after its last row.
    std::unique_ptr<CheckedPage> next;
    if (current->listed.skipped == 0 && rows.back().seq != UINT64_MAX) {
      auto read = source.read(rows.back().seq + 1);
      if (!read) {
        finish_checks(pool, *current);
        return hv::fail(std::move(read).error());
      }
      next = std::move(*read);
    }
    finish_checks(pool, *current);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (const Failure failure = walk.accept(rows[i], current->checks[i], &current->changes[i])) {
        if (next) finish_checks(pool, *next);
        return broken(rows[i].seq, *failure);
      }
    }
    if (current->listed.skipped != 0) {
      if (next) finish_checks(pool, *next);
      return broken(walk.expected(), cf::kUnreadable);
    }
    if (!next) {
      // The last row had the largest seq there is: nothing can follow it.
      return std::move(walk.replay());
    }
    current = std::move(next);
  }
}

}  // namespace

std::size_t VerifyOptions::machine_workers() {
  // The cores this process may run on (a process pinned to some of the
  // machine's cores gets as many threads as it has cores).
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

store::Result<AuditReplay> verify_audit_chain(store::VaultDb& db, const Hash32& expected_genesis) {
  return verify_audit_chain(db, expected_genesis, VerifyOptions{VerifyOptions::machine_workers()});
}

namespace {

// Read-only connections whose reads see exactly the committed state that the
// walk's own connection sees, or none. Each holds a read transaction begun
// while no other connection committed: the walk's connection reads the same
// data version and the same audit head before the first and after the last
// one began. (At unlock and in the session nothing writes meanwhile: the
// service's operation lock and the vault's exclusive file lock keep every
// other writer out; this makes sure of it.)
std::vector<store::VaultDb> open_page_readers(store::VaultDb& db, const VerifyOptions& options) {
  std::vector<store::VaultDb> readers;
  if (options.readers == 0 || !options.open_reader || db.in_transaction()) return readers;
  store::VaultRepo repo(db);
  auto version = db.data_version();
  auto head = repo.select_audit_head();
  if (!version || !head || !*head) return readers;
  readers.reserve(options.readers);
  for (std::size_t r = 0; r < options.readers; ++r) {
    auto reader = options.open_reader();
    if (!reader || !reader->execute("BEGIN")) return {};
    auto seen = store::VaultRepo(*reader).select_audit_head();
    if (!seen || *seen != *head) return {};
    readers.push_back(std::move(*reader));
  }
  auto version_after = db.data_version();
  auto head_after = repo.select_audit_head();
  if (!version_after || *version_after != *version || !head_after || *head_after != *head) {
    return {};
  }
  return readers;
}

}  // namespace

store::Result<AuditReplay> verify_audit_chain(store::VaultDb& db, const Hash32& expected_genesis,
                                              const VerifyOptions& options) {
  if (options.workers == 0) return walk_chain(db, expected_genesis, nullptr);
  hv::ThreadPool pool(options.workers);
  if (!pool.running()) return walk_chain(db, expected_genesis, nullptr);
  std::vector<store::VaultDb> connections = open_page_readers(db, options);
  if (connections.empty()) return walk_chain(db, expected_genesis, &pool);
  // Declared after the pool: the readers stop (and their pages' checks end)
  // before the pool does.
  PageReaders readers(std::move(connections), &pool, kPagesReadAhead * options.readers);
  return walk_chain(db, expected_genesis, &pool, &readers);
}

std::size_t VerifyOptions::machine_readers(std::size_t workers) {
  return std::clamp<std::size_t>((workers + 2) / 3, 1, 4);
}

VerifyOptions machine_verify_options(const std::filesystem::path& database,
                                     const store::DatabaseKey& key) {
  VerifyOptions options;
  options.workers = VerifyOptions::machine_workers();
  options.readers = VerifyOptions::machine_readers(options.workers);
  options.open_reader = [database, &key] { return store::open_vault_db_reader(database, key); };
  return options;
}

}  // namespace hv::app
