#pragma once
// The folder beside the vault into which a restore or a key rotation writes
// the copy that is to become the vault ("vault" -> "vault.restore"). The
// handle owns it: dropping the handle removes the folder with everything in
// it unless the keep flag is set (the replacement sets it before it moves the
// copy into place).

#include <hv/app/error.hpp>
#include <hv/store/fs_guard.hpp>

#include <filesystem>

namespace hv::app {

class RestoreFolder {
 public:
  explicit RestoreFolder(std::filesystem::path path) noexcept : m_path(std::move(path)) {}
  RestoreFolder(RestoreFolder&& other) noexcept
      : m_path(std::move(other.m_path)), m_keep(other.m_keep) {
    other.m_path.clear();
  }
  RestoreFolder& operator=(RestoreFolder&& other) noexcept;
  RestoreFolder(const RestoreFolder&) = delete;
  RestoreFolder& operator=(const RestoreFolder&) = delete;
  ~RestoreFolder();

  const std::filesystem::path& path() const noexcept { return m_path; }
  bool keep() const noexcept { return m_keep; }
  void set_keep(bool keep) noexcept { m_keep = keep; }

 private:
  void discard() noexcept;
  std::filesystem::path m_path;
  bool m_keep = false;
};

// The restore folder's path for a vault folder.
std::filesystem::path restore_folder_path(const store::VaultPaths& paths);

// Removes the restore folder with everything in it (errors ignored) and
// creates it empty again (its parent must exist); Storage (Io).
Result<RestoreFolder> prepare_restore_folder(const store::VaultPaths& paths);

}  // namespace hv::app
