#include <hv/app/vault/service.hpp>

#include <hv/app/backup/restore_journal.hpp>

#include <chrono>
#include <ctime>
#include <string>

namespace hv::app {

namespace fs = std::filesystem;

hv::Timestamp SystemClock::now() const {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  std::int64_t s = secs.count();
  if (nanos < 0) {  // before the epoch: keep the nanoseconds positive
    nanos += 1'000'000'000;
    --s;
  }
  return hv::Timestamp{s, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t SystemClock::now_ms() const {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

hv::CivilDate Clock::local_date(hv::Timestamp at) const {
  using namespace std::chrono;
  const year_month_day ymd{floor<days>(sys_seconds{seconds{at.secs}})};
  return hv::CivilDate{static_cast<std::int32_t>(static_cast<int>(ymd.year())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.month())),
                       static_cast<std::uint8_t>(static_cast<unsigned>(ymd.day()))};
}

hv::CivilDate SystemClock::local_date(hv::Timestamp at) const {
  const auto t = static_cast<std::time_t>(at.secs);
  std::tm parts{};
#ifdef _WIN32
  const bool ok = localtime_s(&parts, &t) == 0;
#else
  // localtime_r need not look at TZ again; tzset makes a changed zone count.
  tzset();
  const bool ok = localtime_r(&t, &parts) != nullptr;
#endif
  if (!ok) return Clock::local_date(at);
  return hv::CivilDate{static_cast<std::int32_t>(parts.tm_year) + 1900,
                       static_cast<std::uint8_t>(parts.tm_mon + 1),
                       static_cast<std::uint8_t>(parts.tm_mday)};
}

fs::path sibling_path(const fs::path& dir, std::string_view extension) {
  fs::path base = dir;
  if (!base.has_filename() && base.has_relative_path()) base = base.parent_path();
  return base.replace_extension(fs::path(std::string(extension)));
}

AppResult<std::shared_ptr<VaultService>> open_vault_service(
    const fs::path& dir, const SlotKdfPolicy& policy, std::shared_ptr<const Clock> clock,
    std::shared_ptr<const mock::Summarizer> summarizer,
    std::shared_ptr<const WitnessStore> witness) {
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
