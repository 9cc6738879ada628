#pragma once
// What the backups need of an open session and of the application state
// that holds it. The session and the shell's application state implement
// these; tests pass their own. Every member of BackupSession is called with
// the session lock held.

#include <hv/app/audit/entry.hpp>
#include <hv/app/core/error.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace hv::app {

// One backup the audit log records: its name and the time of its
// `backup.created` entry.
struct BackupRecord {
  std::string name;
  std::uint64_t at_ms = 0;
  friend bool operator==(const BackupRecord&, const BackupRecord&) = default;
};

class BackupSession {
 public:
  virtual ~BackupSession() = default;

  virtual const store::VaultPaths& vault_paths() const = 0;
  virtual domain::VaultId vault_id() const = 0;
  virtual crypto::Digest32 genesis() const = 0;
  // The signed-in member.
  virtual domain::StaffId member_id() const = 0;
  virtual bool member_is_admin() const = 0;
  virtual const crypto::SigningKey& signing_key() const = 0;
  virtual const crypto::SecretKey32& vault_key() const = 0;
  // Tells sessions apart: a new sign-in gets a new serial.
  virtual std::uint64_t serial() const = 0;
  virtual const Clock& clock() const = 0;
  // A share of the vault lock handle.
  virtual VaultLockShare vault_lock() const = 0;

  // The destination list and the backups, as replayed from the audit log.
  virtual const std::vector<std::string>& backup_destinations() const = 0;
  virtual void replace_backup_destinations(std::vector<std::string> destinations) = 0;
  virtual const std::vector<BackupRecord>& backups() const = 0;
  virtual void add_backup(BackupRecord backup) = 0;
  // True when the audit chain failed verification at unlock.
  virtual bool audit_failed() const = 0;
  // A run met a damaged vault file (its snapshot reads every page): the
  // session keeps the vault_file_damaged alert, as its own operations do.
  virtual void raise_vault_file_damaged() {}

  // Appends the entry in one BEGIN IMMEDIATE transaction on the session's
  // connection, signed by the member at the clock's current milliseconds;
  // the stored entry.
  virtual AppResult<store::AuditRow> append_audit_in_transaction(AuditEntryDraft draft) = 0;
};

// The session slot while its lock is held: the open session, or none.
struct BackupSessionGuard {
  std::unique_lock<std::mutex> lock;
  BackupSession* session = nullptr;
};

}  // namespace hv::app
