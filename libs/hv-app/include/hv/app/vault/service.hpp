#pragma once
// The vault service: the long-lived object through which every operation
// that runs without an open session reaches the vault folder. Building it
// claims the vault: the exclusive lock on the lock file, the recovery of an
// interrupted restore, and the removal of a leftover backup work folder.
//
// It is given the three seams of core/seams.hpp and core/summarizer.hpp.

#include <hv/app/core/error.hpp>
#include <hv/app/core/seams.hpp>
#include <hv/app/core/summarizer.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/store/fs_guard.hpp>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

namespace hv::app {

using SlotKdfPolicy = crypto::SlotKdfPolicy;

// The shared holder of the vault lock: the service holds one share, every
// session opened from it another. The operating-system lock is released when
// the last share is dropped; the number of shares tells whether anything
// besides the service uses the vault.
using VaultLockShare = std::shared_ptr<store::VaultLock>;

struct VaultService {
  store::VaultPaths paths;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const Summarizer> summarizer;
  VaultLockShare vault_lock;
  std::shared_ptr<const WitnessStore> witness;
  SlotKdfPolicy kdf_policy;
  // Serialises creation, sign-in, recovery-code sign-in, key rotation and
  // restore. It stays usable when a holder fails: the guard releases it on
  // every way out.
  mutable std::mutex operation_lock;

  // The number of holders of the vault lock (the service included).
  long lock_holders() const noexcept { return vault_lock.use_count(); }
};

// Builds the service for the vault folder `dir`: takes the lock (held by
// another process: AlreadyOpen; other failures: Storage), finishes or rolls
// back an interrupted restore (failure: RestoreInterrupted, and the lock is
// released again), removes the staging folder beside the vault folder.
AppResult<std::shared_ptr<VaultService>> open_vault_service(
    const std::filesystem::path& dir, const SlotKdfPolicy& policy,
    std::shared_ptr<const Clock> clock, std::shared_ptr<const Summarizer> summarizer,
    std::shared_ptr<const WitnessStore> witness);

// The vault folder's path with its extension replaced by `extension`: the
// work folders and the journal beside the vault folder ("staging",
// "restore", "journal", "replaced").
std::filesystem::path sibling_path(const std::filesystem::path& dir, std::string_view extension);

}  // namespace hv::app
