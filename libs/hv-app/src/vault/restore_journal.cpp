/*
 * Swaps a prepared copy of a vault folder into the live place by renames, and lets the next start
 * finish or undo a swap that was cut short. replace_vault_with_copy writes the journal, moves the
 * live vault aside, moves the copy in and removes the journal. apply_restore_journal reads that
 * journal together with the folders found on disk, settles what is left and clears leftovers. The
 * shared state is therefore on disk, in paths derived from the vault folder, and the journal has
 * to exist before the first rename and go after the last one.
 */
#include <hv/app/vault/restore_journal.hpp>

#include <hv/app/vault/key_slot.hpp>
#include <hv/app/vault/service.hpp>
#include <hv/base/utf8.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/store/header.hpp>
#include "forms/backup_forms.hpp"

#include "core/files.hpp"
#include "core/io_errors.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <vector>

namespace hv::app {

namespace fs = std::filesystem;
using namespace file_detail;

namespace {

// Relaxed access is enough: no other data is published through this value.
std::atomic<std::int64_t> g_retry_pause_ms{kRenameRetryPause.count()};

std::error_code errno_code(int e) noexcept { return {e, std::generic_category()}; }

using detail::io_error;

// A path exists when its metadata can be read, links followed.
bool path_exists(const fs::path& path) noexcept {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// One step of a replacement; a test can stop the process or fail it here.
using detail::step;

void remove_tree_quietly(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
}

// An existing folder is no error for create_directories, so this can run before each move.
AppResult<void> create_replaced_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(replaced_folder_path(dir), ec);
  if (ec) return hv::fail(io_error(ec));
  return {};
}

// Drops the `renamed` flag, so a caller can't tell a rename that never happened from one whose
// flush failed. Where that matters, look at the disk or call rename_with_retries directly.
AppResult<void> rename_or_storage(const fs::path& from, const fs::path& to) {
  auto r = rename_with_retries(from, to);
  if (!r) return hv::fail(io_error(r.error().error));
  return {};
}

// What the journal file holds, or none when it is unusable.
struct JournalRead {
  bool usable = false;
  // Also none when the journal named a folder but the name was rejected; the journal still counts
  // as usable then.
  std::optional<std::string> replaced;
};

AppResult<JournalRead> read_journal(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // The stream carries no error code of its own, so errno is used, with EIO when it was left at
  // zero.
  if (!in) return hv::fail(io_error(errno_code(errno != 0 ? errno : EIO)));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return hv::fail(io_error(errno_code(EIO)));
  auto journal = decode_restore_journal(bytes);
  // Bytes that don't decode are an unusable journal, not a failure: the start goes on and
  // apply_restore_journal decides what becomes of the copy. Only a failed read stops it.
  if (!journal) return JournalRead{};
  JournalRead read;
  read.usable = true;
  // The name is joined to a path later, so one such as "../x" must not get through; the check
  // refuses dots and slashes.
  if (journal->replaced && is_valid_replaced_name(*journal->replaced)) {
    read.replaced = std::move(journal->replaced);
  }
  return read;
}

// Puts the copy in place, or the moved-aside vault back, as the journal and
// the folders on disk say.
AppResult<void> finish_or_roll_back(const fs::path& dir, const std::optional<std::string>& named,
                                    hv::Timestamp now) {
  // What exists tells how far the swap got. Copy and vault: the vault wasn't moved aside yet. Copy
  // alone: it was, and the copy still has to go in. Vault alone: the copy is in place. Neither:
  // the named folder is the vault to bring back.
  const fs::path restore = restore_folder_path(dir);
  const bool have_copy = path_exists(restore);
  const bool have_vault = path_exists(dir);
  const std::optional<fs::path> named_copy =
      named ? std::optional<fs::path>(replaced_folder_path(dir) / *named) : std::nullopt;
  if (have_copy) {
    if (have_vault) {
      // The journal's name is used while it is free; when it is missing or taken, a fresh one
      // keeps two vaults from meeting on one path.
      if (named_copy && !path_exists(*named_copy)) {
        HV_TRY_VOID(move_vault_aside(dir, *named));
      } else {
        HV_TRY(const std::string fresh, make_replaced_name(now));
        HV_TRY_VOID(move_vault_aside(dir, fresh));
      }
    }
    // `dir` is free here, either from the start or because the vault was just moved aside.
    return rename_or_storage(restore, dir);
  }
  if (!have_vault && named_copy && path_exists(*named_copy)) {
    return rename_or_storage(*named_copy, dir);
  }
  return {};
}

}  // namespace

// The source is emptied and set to keep, so that one object alone deletes the folder.
RestoreCopy::RestoreCopy(RestoreCopy&& other) noexcept
    : m_folder(std::move(other.m_folder)), m_keep(other.m_keep) {
  other.m_folder.clear();
  other.m_keep = true;
}

RestoreCopy::~RestoreCopy() {
  if (!m_keep && !m_folder.empty()) remove_tree_quietly(m_folder);
}

// These paths must lie outside the vault folder, since `dir` itself is renamed while the journal
// and the copy have to stay where the next start looks for them.
fs::path restore_folder_path(const fs::path& dir) { return sibling_path(dir, "restore"); }
fs::path restore_journal_path(const fs::path& dir) { return sibling_path(dir, "journal"); }
fs::path replaced_folder_path(const fs::path& dir) { return sibling_path(dir, "replaced"); }
fs::path restore_work_folder_path(const fs::path& dir) { return sibling_path(dir, "rekey"); }

std::chrono::milliseconds rename_retry_pause() noexcept {
  return std::chrono::milliseconds(g_retry_pause_ms.load(std::memory_order_relaxed));
}

void set_rename_retry_pause(std::chrono::milliseconds pause) noexcept {
  g_retry_pause_ms.store(pause.count(), std::memory_order_relaxed);
}

// For secs = 0 and random bytes 01 02 03 04 the name is "19700101T000000Z-01020304", 25
// characters. The random tail keeps two replacements within one second apart.
AppResult<std::string> make_replaced_name(hv::Timestamp now) {
  std::array<std::uint8_t, 4> random{};
  if (auto r = crypto::fill_random_bytes(random); !r) return hv::fail(AppError(r.error()));
  const std::time_t secs = static_cast<std::time_t>(now.secs);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return hv::fail(io_error(errno_code(EOVERFLOW)));
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  if (n == 0) return hv::fail(io_error(errno_code(EOVERFLOW)));
  std::string name(stamp, n);
  name.push_back('-');
  name += to_hex(random);
  return name;
}

bool is_valid_replaced_name(std::string_view name) noexcept {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The pause comes before each attempt but the first. On failure `renamed` tells the caller where
// the entry is: true means it already sits at `to` and only the flush failed, false means no
// attempt succeeded.
hv::Result<void, RenameFailure> rename_with_retries(const fs::path& from, const fs::path& to) {
  std::error_code last;
  for (int attempt = 0; attempt < kRenameAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(rename_retry_pause());
    auto r = store::rename_entry(from, to);
    if (!r) {
      last = r.error().io_error();
      continue;
    }
    // Done: a failed flush from here on is reported, never taken for a
    // rename to try again (its source is gone by now).
    auto flushed = store::flush_rename(from, to);
    if (!flushed) return hv::fail(RenameFailure{flushed.error().io_error(), true});
    return {};
  }
  return hv::fail(RenameFailure{last, false});
}

// The parent folder has to exist before the rename. A failure doesn't prove that the vault is
// still at `dir`, because the flush comes after the rename.
AppResult<void> move_vault_aside(const fs::path& dir, std::string_view name) {
  HV_TRY_VOID(create_replaced_folder(dir));
  return rename_or_storage(dir, replaced_folder_path(dir) / fs::path(std::string(name)));
}

AppResult<void> remove_restore_journal(const fs::path& dir) {
  const fs::path path = restore_journal_path(dir);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  std::error_code ec;
  // lstat looks at the entry itself, so a link to a folder is unlinked below and its target is
  // left alone. A real folder needs remove_all, as unlink doesn't remove one.
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    fs::remove_all(path, ec);
    if (ec) return hv::fail(io_error(ec));
    return {};
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return hv::fail(io_error(errno_code(errno)));
  return {};
}

AppResult<void> replace_vault_with_copy(const fs::path& dir, RestoreCopy& copy, hv::Timestamp now,
                                        std::string_view prefix) {
  // Stays empty when there is no live vault; the journal then names nothing to roll back to.
  std::optional<std::string> replaced;
  if (path_exists(dir)) {
    HV_TRY(const std::string fresh, make_replaced_name(now));
    // The prefix marks what may be deleted later: prune_replaced_vaults looks only at names
    // starting with kDiscardPrefix.
    replaced = std::string(prefix) + fresh;
  }
  const std::string journal = encode_restore_journal(Journal{replaced});
  const fs::path journal_path = restore_journal_path(dir);
  (void)::unlink(journal_path.c_str());
  {
    auto written = store::write_new_file(
        journal_path, {reinterpret_cast<const std::uint8_t*>(journal.data()), journal.size()});
    if (!written) return hv::fail(AppError(std::move(written).error()));
  }
  HV_TRY_VOID(step("backup.replace.journal_written"));

  if (replaced) {
    if (auto moved = move_vault_aside(dir, *replaced); !moved) {
      // The rename may have taken effect with only the folder flush after
      // it failing: the vault is put back before the journal goes, and the
      // journal stays (the next start puts it back) when that fails too.
      if (!path_exists(dir)) {
        (void)rename_with_retries(replaced_folder_path(dir) / *replaced, dir);
        // Leaving before the journal is removed matters: it holds the only record of which folder
        // is the vault.
        if (!path_exists(dir)) return moved;
      }
      (void)remove_restore_journal(dir);
      return moved;
    }
    HV_TRY_VOID(step("backup.replace.moved_aside"));
  }

  // Set before the rename so that no return below deletes a copy the journal may still need. It is
  // cleared again only after a completed rollback.
  copy.set_keep(true);
  auto moved_in = rename_with_retries(copy.folder(), dir);
  if (!moved_in && moved_in.error().renamed) {
    // The copy is in place and only the flush after the rename failed: the
    // replacement is done and is not undone, and the flush's failure is the
    // result. The journal stays for the next start, which finds the copy in
    // place (or, should the rename not have reached the disk, finishes it).
    return hv::fail(io_error(moved_in.error().error));
  }
  if (moved_in) {
    HV_TRY_VOID(step("backup.replace.moved_in"));
    HV_TRY_VOID(remove_restore_journal(dir));
    return step("backup.replace.journal_removed");
  }

  if (replaced) {
    if (!rename_with_retries(replaced_folder_path(dir) / *replaced, dir)) {
      // Both the journal and the copy stay: the next start finishes or
      // rolls back.
      return hv::fail(io_error(moved_in.error().error));
    }
  }
  // The old vault is back, or there was none, so the copy is no longer needed and its destructor
  // may delete it.
  copy.set_keep(false);
  (void)remove_restore_journal(dir);
  return hv::fail(io_error(moved_in.error().error));
}

AppResult<void> swap_in_rotated_vault(const VaultService& service, RestoreCopy& copy,
                                      hv::Timestamp now) {
  HV_TRY_VOID(replace_vault_with_copy(service.paths.dir, copy, now, kDiscardPrefix));
  prune_replaced_vaults(service.paths);
  return {};
}

AppResult<void> apply_restore_journal(const store::VaultPaths& paths, hv::Timestamp now) {
  const fs::path& dir = paths.dir;
  const fs::path journal_path = restore_journal_path(dir);
  struct stat st {};
  // lstat, so that a link in the journal's place is seen as a link. A link or a folder is not read
  // and leaves `journal` unusable.
  if (::lstat(journal_path.c_str(), &st) == 0) {
    JournalRead journal;
    if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      HV_TRY(journal, read_journal(journal_path));
    }
    if (journal.usable) {
      HV_TRY_VOID(finish_or_roll_back(dir, journal.replaced, now));
    } else if (path_exists(restore_folder_path(dir)) && !path_exists(dir)) {
      // The copy is kept aside, not put in place: nothing says it was
      // verified.
      HV_TRY(const std::string fresh, make_replaced_name(now));
      HV_TRY_VOID(create_replaced_folder(dir));
      HV_TRY_VOID(rename_or_storage(restore_folder_path(dir), replaced_folder_path(dir) / fresh));
    }
  } else if (errno != ENOENT) {
    // When it is unknown whether a journal exists, stop before the deletions below.
    return hv::fail(io_error(errno_code(errno)));
  }
  // A copy still here was not put in place, so it is a leftover, with or without a journal. The
  // journal goes after both folders, so that a stop in between repeats this cleanup.
  remove_tree_quietly(restore_folder_path(dir));
  remove_tree_quietly(restore_work_folder_path(dir));
  HV_TRY_VOID(remove_restore_journal(dir));
  prune_replaced_vaults(paths);
  return {};
}

// Deletes a moved-aside vault only when its header proves it an older state of the live one;
// whatever can't be read or compared is kept.
void prune_replaced_vaults(const store::VaultPaths& paths) {
  auto live = store::read_vault_header(paths);
  if (!live) return;
  const store::VaultHeader& current = live->header;
  // Collected first, so that deleting entries doesn't change the folder while it is being
  // iterated.
  std::vector<fs::path> entries;
  std::error_code ec;
  fs::directory_iterator it(replaced_folder_path(paths.dir), ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    const std::string name = entry.filename().native();
    if (!hv::is_valid_utf8(name) || name.size() < 8 || !name.starts_with(kDiscardPrefix)) continue;
    auto old = store::read_vault_header(store::resolve_vault_paths(entry));
    if (!old) continue;
    const store::VaultHeader& h = old->header;
    if (h.vaultId != current.vaultId) continue;
    if (h.genesis && (!current.genesis || *h.genesis != *current.genesis)) continue;
    // With the live vault at generation 8, an entry at 7 is deleted and one at 8 or 9 is kept. A
    // rotation raises the generation by one, so the vault it replaced passes this check.
    if (h.generation >= current.generation) continue;
    remove_tree_quietly(entry);
  }
}

AppResult<RestoreCopy> prepare_restore_folder(const store::VaultPaths& paths) {
  const fs::path path = restore_folder_path(paths.dir);
  remove_tree(path);
  HV_TRY_VOID(step("restore.folder.create"));
  HV_TRY_VOID(make_folder(path));
  return RestoreCopy(path);
}

AppResult<RestoreCopy> prepare_restore_folder(const VaultService& service) {
  return prepare_restore_folder(service.paths);
}

}  // namespace hv::app
