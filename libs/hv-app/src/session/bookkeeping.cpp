/*
 * Keeps session alerts apart by their code, looks up logged versions by patient, and advances a
 * timestamp without letting it go backward.
 */
#include <hv/app/session/bookkeeping.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace hv::app {

bool SessionAlerts::raise_once(std::string_view code, std::string detail) {
  return raise_once(IntegrityAlert{std::string(code), std::move(detail)});
}

bool SessionAlerts::raise_once(IntegrityAlert alert) {
  // A repeated code leaves the first alert and its detail in place; replace_detail is the way to
  // change the text.
  if (raised(alert.code)) return false;
  m_alerts.push_back(std::move(alert));
  return true;
}

void SessionAlerts::replace_detail(std::string_view code, std::string detail) {
  const auto found = std::find_if(m_alerts.begin(), m_alerts.end(),
                                  [&](const IntegrityAlert& a) { return a.code == code; });
  if (found != m_alerts.end()) found->detail = std::move(detail);
}

void SessionAlerts::acknowledge(std::initializer_list<std::string_view> codes) {
  std::erase_if(m_alerts, [&](const IntegrityAlert& a) {
    return std::find(codes.begin(), codes.end(), a.code) != codes.end();
  });
}

bool SessionAlerts::raised(std::string_view code) const noexcept {
  return std::any_of(m_alerts.begin(), m_alerts.end(),
                     [&](const IntegrityAlert& a) { return a.code == code; });
}

std::vector<LoggedVersion> LoggedVersions::of_patient(const hv::Uuid& patient_id) {
  // Indexes just the versions appended since the last call. Stored positions stay right only while
  // m_versions grows at its end; each patient's list keeps that order.
  for (; m_indexed < m_versions.size(); ++m_indexed) {
    m_by_patient[m_versions[m_indexed].patient_id].push_back(m_indexed);
  }
  std::vector<LoggedVersion> out;
  if (auto it = m_by_patient.find(patient_id); it != m_by_patient.end()) {
    out.reserve(it->second.size());
    for (std::size_t i : it->second) out.push_back(m_versions[i]);
  }
  return out;
}

// From {1000, 4}, a clock of 1005 gives {1005, 0}, while 1000 or 990 gives {1000, 5}. A full
// counter stays as it is rather than wrapping to 0.
HlcTimestamp tick_hlc(HlcTimestamp held, std::uint64_t now_ms) noexcept {
  if (now_ms > held.wall_ms) return {now_ms, 0};
  if (held.counter < std::numeric_limits<std::uint32_t>::max()) ++held.counter;
  return held;
}

}  // namespace hv::app
