#include <hv/app/backup/restore.hpp>

#include "files.hpp"

namespace hv::app {

AppResult<RestoreCopy> prepare_restore_folder(const store::VaultPaths& paths) {
  const std::filesystem::path path = restore_folder_path(paths.dir);
  backup_detail::remove_tree(path);
  HV_TRY_VOID(backup_detail::step("restore.folder.create"));
  HV_TRY_VOID(backup_detail::make_folder(path));
  return RestoreCopy(path);
}

}  // namespace hv::app
