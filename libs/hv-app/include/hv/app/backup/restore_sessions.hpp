#pragma once
// The unlock, the lock and the witness writes a restore asks for, done by the
// real unlock of the restored copy, the real lock and the process's witness
// writes.

#include <hv/app/backup/restore.hpp>
#include <hv/app/session/session.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace hv::app {

// A session on the restored copy, as the restore sees it.
class RestoredVaultSession final : public RestoredSession {
 public:
  explicit RestoredVaultSession(Session session) : m_session(std::move(session)) {}

  domain::StaffId member_id() const override { return m_session.member_id(); }
  bool member_is_admin() const override { return m_session.member_is_admin(); }
  domain::VaultId vault_id() const override { return m_session.vault_id(); }
  crypto::Digest32 genesis() const override { return m_session.genesis(); }
  const StaffRegistry& staff() const override { return m_session.replayed().staff; }
  AppResult<std::optional<store::AuditRow>> select_audit_entry_by_seq(std::uint64_t seq) override;
  std::vector<AcknowledgedRecord> rollback_evidence() const override;
  AppResult<void> append_audit(AuditEntryDraft draft) override;
  std::vector<IntegrityAlert> alerts() const override { return m_session.alerts().list(); }

  Session& session() noexcept { return m_session; }

 private:
  Session m_session;
};

class VaultRestoreSessions final : public RestoreSessions {
 public:
  AppResult<std::unique_ptr<RestoredSession>> unlock(const VaultService& copy,
                                                     OpenedKeySlot slot) override;
  // Sessions this object did not open are refused (Integrity).
  AppResult<void> lock(std::unique_ptr<RestoredSession> session) override;
  // The staff removal's guards and re-keyed vault (rotate_vault_keys), on the
  // copy: each re-keyed vault is opened like a sign-in with the member's new
  // slot and replaces the copy's folder. Sessions this object did not open
  // are refused (Integrity).
  AppResult<std::unique_ptr<RestoredSession>> remove_members(
      const VaultService& copy, std::unique_ptr<RestoredSession> session,
      const std::vector<domain::StaffId>& members, const std::filesystem::path& work) override;
  void wait_for_witness_writes(std::chrono::milliseconds limit) override;
};

}  // namespace hv::app
