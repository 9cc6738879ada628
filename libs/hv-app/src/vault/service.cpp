#include <hv/app/vault/service.hpp>

#include <hv/app/vault/restore_journal.hpp>

#include <chrono>
#include <ctime>
#include <string>

namespace hv::app {

namespace fs = std::filesystem;

fs::path sibling_path(const fs::path& dir, std::string_view extension) {
  fs::path base = dir;
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  return base.replace_extension(fs::path(std::string(extension)));
}

AppResult<std::shared_ptr<VaultService>> open_vault_service(
    const fs::path& dir, const SlotKdfPolicy& policy, std::shared_ptr<const Clock> clock,
    std::shared_ptr<const Summarizer> summarizer, std::shared_ptr<const WitnessStore> witness) {
  store::VaultPaths paths = store::resolve_vault_paths(dir);
  auto lock = store::acquire_vault_lock(paths);
  if (!lock) {
    if (lock.error() == store::StoreErrorKind::Locked) return hv::fail(AppErrorKind::AlreadyOpen);
    return hv::fail(AppError::storage(std::move(lock).error()));
  }
  auto held = std::make_shared<store::VaultLock>(std::move(*lock));
  // The journal's own error is not passed on: the service stays
  // unavailable until the folders are put right, and the lock is released
  // (held goes out of scope) so that a later attempt can retry.
  if (!apply_restore_journal(paths, clock->now())) {
    return hv::fail(AppErrorKind::RestoreInterrupted);
  }
  std::error_code ec;
  fs::remove_all(sibling_path(paths.dir, "staging"), ec);

  auto service = std::make_shared<VaultService>();
  service->paths = std::move(paths);
  service->clock = std::move(clock);
  service->summarizer = std::move(summarizer);
  service->vault_lock = std::move(held);
  service->witness = std::move(witness);
  service->kdf_policy = policy;
  return service;
}

}  // namespace hv::app
