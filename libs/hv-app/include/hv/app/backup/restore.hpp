#pragma once
// Restore from a backup: reading and checking a backup folder, the preview,
// the restore folder and the copy into it, and the restore itself.

#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/restore_journal.hpp>
#include <hv/app/vault/error.hpp>
#include <hv/store/fs_guard.hpp>

#include <filesystem>

namespace hv::app {

// Removes the restore folder beside the vault folder with everything in it
// (errors ignored) and creates it empty again (its parent must exist); the
// handle removes it when dropped unless kept. Storage (Io).
AppResult<RestoreCopy> prepare_restore_folder(const store::VaultPaths& paths);

}  // namespace hv::app
