#pragma once
// The parts of the session's bookkeeping that several operations keep, each
// with the operations that change it: the alerts raised during the session,
// the record versions of the log with their per-patient index, and the
// hybrid logical clock of record writes.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/integrity_alert.hpp>
#include <hv/base/types.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace hv::app {

// The integrity alerts the member is shown: raised at unlock and later, one
// per code, in the order they were raised.
class SessionAlerts {
 public:
  SessionAlerts() = default;
  // The alerts the unlock raised.
  explicit SessionAlerts(std::vector<IntegrityAlert> raised) : m_alerts(std::move(raised)) {}

  // Adds the alert unless one with its code is already raised; whether it
  // was added.
  bool raise_once(std::string_view code, std::string detail);
  bool raise_once(IntegrityAlert alert);
  // The detail of the raised alert `code`; nothing when none is raised.
  void replace_detail(std::string_view code, std::string detail);
  // Takes the alerts of these codes down (an administrator acknowledged them).
  void acknowledge(std::initializer_list<std::string_view> codes);

  const std::vector<IntegrityAlert>& list() const noexcept { return m_alerts; }
  bool raised(std::string_view code) const noexcept;
  bool empty() const noexcept { return m_alerts.empty(); }
  std::size_t size() const noexcept { return m_alerts.size(); }
  const IntegrityAlert& front() const { return m_alerts.front(); }
  const IntegrityAlert& back() const { return m_alerts.back(); }
  const IntegrityAlert& operator[](std::size_t i) const { return m_alerts[i]; }
  auto begin() const noexcept { return m_alerts.begin(); }
  auto end() const noexcept { return m_alerts.end(); }

 private:
  std::vector<IntegrityAlert> m_alerts;
};

// The record versions the audit log holds, in log order, as the replay found
// them and the session's writes added them. The per-patient index is built
// at the first look-up (an unlock that opens no chart never pays for it) and
// extended by the versions added since.
class LoggedVersions {
 public:
  LoggedVersions() = default;
  explicit LoggedVersions(std::vector<LoggedVersion> replayed) : m_versions(std::move(replayed)) {}

  void add(const LoggedVersion& logged) { m_versions.push_back(logged); }
  // The versions of one patient, in log order.
  std::vector<LoggedVersion> of_patient(const hv::Uuid& patient_id);

  const std::vector<LoggedVersion>& all() const noexcept { return m_versions; }
  bool empty() const noexcept { return m_versions.empty(); }
  std::size_t size() const noexcept { return m_versions.size(); }
  const LoggedVersion& back() const { return m_versions.back(); }
  const LoggedVersion& operator[](std::size_t i) const { return m_versions[i]; }
  auto begin() const noexcept { return m_versions.begin(); }
  auto end() const noexcept { return m_versions.end(); }

 private:
  std::vector<LoggedVersion> m_versions;
  std::map<hv::Uuid, std::vector<std::size_t>> m_by_patient;
  std::size_t m_indexed = 0;
};

// Wall-clock milliseconds and counter of the newest record version.
struct HlcTimestamp {
  std::uint64_t wall_ms = 0;
  std::uint32_t counter = 0;
  friend constexpr auto operator<=>(const HlcTimestamp&, const HlcTimestamp&) = default;
};

// The time after `held` at wall-clock `now_ms`: (now_ms, 0) when the clock
// has moved past the held milliseconds, else the held time with the counter
// one up (it stays at its largest value once there).
HlcTimestamp tick_hlc(HlcTimestamp held, std::uint64_t now_ms) noexcept;

// The hybrid logical clock of the session's record writes, started at the
// newest stored version.
class HlcClock {
 public:
  HlcClock() = default;
  explicit HlcClock(HlcTimestamp newest) : m_newest(newest) {}

  // The time of the next record version; it stays taken whatever the write does.
  HlcTimestamp tick(std::uint64_t now_ms) noexcept {
    m_newest = tick_hlc(m_newest, now_ms);
    return m_newest;
  }
  HlcTimestamp newest() const noexcept { return m_newest; }

 private:
  HlcTimestamp m_newest;
};

}  // namespace hv::app
