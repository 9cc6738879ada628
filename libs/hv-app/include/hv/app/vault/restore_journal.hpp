#pragma once
// Replacing the vault folder with a prepared copy (a verified restore or the
// re-keyed copy of a key rotation) under a journal that survives a crash:
// the journal is written before the first rename, the folder is replaced
// with retries and rollback, an interrupted replacement is finished or
// rolled back at the next start, and folders that key rotations moved aside
// are pruned once the live vault is provably newer.

#include <hv/app/core/error.hpp>
#include <hv/base/types.hpp>
#include <hv/store/fs_guard.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace hv::app {

struct VaultService;

// The prefix of folders moved aside by a key rotation; pruning may remove
// them. Folders moved aside by a restore carry no prefix and stay.
inline constexpr std::string_view kDiscardPrefix = "discard-";
// 21 attempts in all, the pause before each retry.
inline constexpr int kRenameAttempts = 21;
inline constexpr std::chrono::milliseconds kRenameRetryPause{500};

// The restore folder handed to a replacement, with its keep flag: while the
// flag is off, dropping the handle removes the folder with everything in it.
class RestoreCopy {
 public:
  explicit RestoreCopy(std::filesystem::path folder) : m_folder(std::move(folder)) {}
  RestoreCopy(RestoreCopy&& other) noexcept;
  RestoreCopy& operator=(RestoreCopy&&) = delete;
  RestoreCopy(const RestoreCopy&) = delete;
  RestoreCopy& operator=(const RestoreCopy&) = delete;
  ~RestoreCopy();

  const std::filesystem::path& folder() const noexcept { return m_folder; }
  bool keep() const noexcept { return m_keep; }
  void set_keep(bool keep) noexcept { m_keep = keep; }

 private:
  std::filesystem::path m_folder;
  bool m_keep = false;
};

// The restore folder, the journal and the replaced folder beside `dir`.
// Removes the restore folder beside the vault folder with everything in it
// (errors ignored) and creates it empty again (its parent must exist); the
// handle removes it when dropped unless kept. Storage (Io).
AppResult<RestoreCopy> prepare_restore_folder(const store::VaultPaths& paths);
AppResult<RestoreCopy> prepare_restore_folder(const VaultService& service);

std::filesystem::path restore_folder_path(const std::filesystem::path& dir);
std::filesystem::path restore_journal_path(const std::filesystem::path& dir);
std::filesystem::path replaced_folder_path(const std::filesystem::path& dir);
// The folder beside `dir` in which a restore re-keys its copy before the copy
// is put in place (extension "rekey"); like the restore folder it is removed
// by apply_restore_journal, so a restore cut short leaves neither behind.
std::filesystem::path restore_work_folder_path(const std::filesystem::path& dir);

// "%Y%m%dT%H%M%SZ-" and 8 lower-case hex digits of 4 random bytes, in UTC;
// Crypto when the random source fails.
AppResult<std::string> make_replaced_name(hv::Timestamp now);
// A name the journal may hold: 1 to 64 ASCII letters, digits or '-'.
bool is_valid_replaced_name(std::string_view name) noexcept;

// Why a rename with retries failed: the last error, and whether the rename
// itself took effect (only the flush of its folders failed then; the entry
// is already at the target).
struct RenameFailure {
  std::error_code error;
  bool renamed = false;
};

// Renames, and on failure tries again up to 20 more times with a pause
// before each retry, then flushes both folders. A rename that went through
// is not tried again: when only the flush after it fails, that failure is
// returned with `renamed` set.
hv::Result<void, RenameFailure> rename_with_retries(const std::filesystem::path& from,
                                                    const std::filesystem::path& to);

// Creates the replaced folder and moves the vault folder into it under
// `name`, with the retry loop. Storage (Io) on failure.
AppResult<void> move_vault_aside(const std::filesystem::path& dir, std::string_view name);

// Removes the journal (a folder with everything in it, anything else as a
// file); success when there is none.
AppResult<void> remove_restore_journal(const std::filesystem::path& dir);

// Replaces the vault folder `dir` with the copy: journal, move aside (the
// replaced name is `prefix` and a fresh name), move in, remove the journal.
// A copy that cannot be moved in puts the old vault back; when even that
// fails, the journal and the copy stay for the next start.
AppResult<void> replace_vault_with_copy(const std::filesystem::path& dir, RestoreCopy& copy,
                                        hv::Timestamp now, std::string_view prefix);

// A key rotation's swap: replace_vault_with_copy with the "discard-" prefix,
// then pruning (its outcome ignored).
AppResult<void> swap_in_rotated_vault(const VaultService& service, RestoreCopy& copy,
                                      hv::Timestamp now);

// Finishes or rolls back the replacement that the journal records, removes a
// leftover restore folder and the journal, and prunes. Without a journal it
// only removes the restore folder and prunes.
AppResult<void> apply_restore_journal(const store::VaultPaths& paths, hv::Timestamp now);

// Removes the "discard-" folders of the replaced folder that hold an older
// generation of the live vault. Reports nothing.
void prune_replaced_vaults(const store::VaultPaths& paths);

// The pause of the retry loop; tests shorten it.
std::chrono::milliseconds rename_retry_pause() noexcept;
void set_rename_retry_pause(std::chrono::milliseconds pause) noexcept;

}  // namespace hv::app
