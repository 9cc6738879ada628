/*
 * Owns the folder a restore works in and ties its removal to the lifetime of a RestoreFolder.
 * prepare_restore_folder clears what stands at the path, creates the folder anew and hands it to
 * an owner, which deletes it unless told to keep it.
 */
#include <hv/app/backup/restore_folder.hpp>

#include "files.hpp"

namespace hv::app {

RestoreFolder& RestoreFolder::operator=(RestoreFolder&& other) noexcept {
  if (this != &other) {
    // The folder held so far is removed first; once its path is overwritten nothing would delete
    // it.
    discard();
    m_path = std::move(other.m_path);
    m_keep = other.m_keep;
    // An empty path makes the source's destructor do nothing, so the folder keeps a single owner.
    other.m_path.clear();
  }
  return *this;
}

RestoreFolder::~RestoreFolder() { discard(); }

void RestoreFolder::discard() noexcept {
  if (!m_keep && !m_path.empty()) backup_detail::remove_tree(m_path);
  m_path.clear();
}

std::filesystem::path restore_folder_path(const store::VaultPaths& paths) {
  return backup_detail::sibling_path(paths.dir, "restore");
}

Result<RestoreFolder> prepare_restore_folder(const store::VaultPaths& paths) {
  const std::filesystem::path path = restore_folder_path(paths);
  backup_detail::remove_tree(path);
  HV_TRY_VOID(backup_detail::step("restore.folder.create"));
  HV_TRY_VOID(backup_detail::make_folder(path));
  return RestoreFolder(path);
}

}  // namespace hv::app
