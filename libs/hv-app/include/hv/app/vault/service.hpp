#pragma once
// The vault service: the long-lived object through which every operation
// that runs without an open session reaches the vault folder. Building it
// claims the vault: the exclusive lock on the lock file, the recovery of an
// interrupted restore, and the removal of a leftover backup work folder.
//
// Its three seams (clock, summarizer, witness store) are the only interfaces
// of the back end with several implementations; tests pass their own.

#include <hv/app/vault/error.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/kdf.hpp>
#include <hv/mock/summary.hpp>
#include <hv/store/fs_guard.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace hv::app {

// The time source of every operation.
class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds since the Unix epoch and nanoseconds.
  virtual hv::Timestamp now() const = 0;
  // Milliseconds since the Unix epoch; a time before the epoch gives 0.
  virtual std::uint64_t now_ms() const = 0;
  // The calendar date of `at` in the machine's time zone. A clock that knows
  // no time zone answers the UTC date.
  virtual hv::CivilDate local_date(hv::Timestamp at) const;
};

// The system clock; no state.
class SystemClock final : public Clock {
 public:
  hv::Timestamp now() const override;
  std::uint64_t now_ms() const override;
  // By the operating system's time zone (TZ, else the system's setting).
  hv::CivilDate local_date(hv::Timestamp at) const override;
};

// Names one vault's witness file: the genesis hash and the vault id.
struct WitnessKey {
  std::array<std::uint8_t, 32> genesis{};
  hv::Uuid vault_id;
  friend bool operator==(const WitnessKey&, const WitnessKey&) = default;
};

// Load and save of the rollback witness file kept outside the vault folder.
class WitnessStore {
 public:
  virtual ~WitnessStore() = default;
  // The file's bytes, none when it does not exist, or an I/O error.
  virtual hv::Result<std::optional<std::vector<std::uint8_t>>, std::error_code> load(
      const WitnessKey& key) const = 0;
  // Replaces the file with `bytes`.
  virtual hv::Result<void, std::error_code> save(const WitnessKey& key,
                                                 std::span<const std::uint8_t> bytes) const = 0;
};

using SlotKdfPolicy = crypto::SlotKdfPolicy;

// The shared holder of the vault lock: the service holds one share, every
// session opened from it another. The operating-system lock is released when
// the last share is dropped; the number of shares tells whether anything
// besides the service uses the vault.
using VaultLockShare = std::shared_ptr<store::VaultLock>;

struct VaultService {
  store::VaultPaths paths;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const mock::Summarizer> summarizer;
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
    std::shared_ptr<const Clock> clock, std::shared_ptr<const mock::Summarizer> summarizer,
    std::shared_ptr<const WitnessStore> witness);

// The vault folder's path with its extension replaced by `extension`: the
// work folders and the journal beside the vault folder ("staging",
// "restore", "journal", "replaced").
std::filesystem::path sibling_path(const std::filesystem::path& dir, std::string_view extension);

}  // namespace hv::app
