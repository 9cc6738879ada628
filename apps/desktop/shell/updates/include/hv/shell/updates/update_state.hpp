#pragma once
// The update manager the application state owns: the update preferences and updates.json, the
// result of the last check, the cache of a verified download, the last install failure and the
// flag of a running install; the status reply the updates screen shows, and the daily due rule.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "hv/base/types.hpp"
#include "hv/shell/updates/update_settings.hpp"

namespace hv::shell {

inline constexpr std::uint64_t kMaxDownloadBytes = 268'435'456;  // 256 MiB

// Where releases come from and how they are proved genuine. The program uses
// `UpdateSite::built_in()`; tests build their own (a loopback site, its CA, a test key).
struct UpdateSite {
  std::string base_url;    // absolute HTTPS URL whose path is "/"
  std::string public_key;  // base64 of a minisign public-key file (152 characters)
  std::string ca_file;     // empty: the system's CA store
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{900};
  std::uint64_t max_download_bytes = kMaxDownloadBytes;

  [[nodiscard]] static UpdateSite built_in();
};

struct AvailableUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::optional<hv::Timestamp> date;
  friend bool operator==(const AvailableUpdate&, const AvailableUpdate&) = default;
};

struct CheckFailed {
  std::string
      code;  // offline, update_unavailable, update_signature, update_cancelled, update_failed
};
struct NoRelease {};
using CheckOutcome = std::variant<CheckFailed, NoRelease, AvailableUpdate>;

struct CheckRecord {
  std::chrono::steady_clock::time_point checked_at_monotonic;
  std::chrono::system_clock::time_point checked_at_wall;
  hv::Timestamp checked_at;
  CheckOutcome outcome;
};

// What a check hands to record_check: a failure code, no release, or the release as the site
// describes it (notes not yet cleaned, the publication time if any).
struct OfferedRelease {
  std::string version;
  std::optional<std::string> notes;
  std::optional<hv::Timestamp> pub_date;
};
using CheckResult = std::variant<CheckFailed, NoRelease, OfferedRelease>;

struct DownloadedRelease {
  std::string version;
  std::shared_ptr<const std::string> bytes;
};

struct UpdateStatus {
  std::string version;
  UpdateChannel channel = UpdateChannel::alpha;
  bool auto_check = true;
  std::optional<hv::Timestamp> last_checked_at;
  std::optional<std::string> last_error;
  std::optional<AvailableUpdate> available;
  std::optional<std::string> install_error;
};

// Compact JSON with the keys version, channel, autoCheck, lastCheckedAt, lastError, available,
// installError in this order.
[[nodiscard]] std::string update_status_json(const UpdateStatus& status);

// Release notes as they are kept: control and invisible characters dropped (line feeds kept), at
// most 2,000 characters, white space trimmed; none when nothing is left.
[[nodiscard]] std::optional<std::string> clean_release_notes(std::string_view notes);

class UpdateState {
 public:
  explicit UpdateState(std::filesystem::path settings_path,
                       UpdateSite site = UpdateSite::built_in());
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  [[nodiscard]] const std::filesystem::path& settings_path() const noexcept {
    return m_settings_path;
  }
  [[nodiscard]] const UpdateSite& site() const noexcept { return m_site; }
  [[nodiscard]] const std::string& base_url() const noexcept { return m_site.base_url; }
  [[nodiscard]] std::uint64_t max_download_bytes() const noexcept {
    return m_site.max_download_bytes;
  }

  [[nodiscard]] UpdateSettings settings() const;
  [[nodiscard]] hv::Result<void, std::error_code> apply_settings(const UpdateSettings& next);
  [[nodiscard]] hv::Result<void, std::error_code> save_settings();

  void record_check(const CheckResult& result);
  void record_check_at(const CheckResult& result, std::chrono::steady_clock::time_point mono,
                       std::chrono::system_clock::time_point wall);

  [[nodiscard]] UpdateStatus status() const;

  [[nodiscard]] bool auto_check_due() const;
  [[nodiscard]] bool auto_check_due_at(std::chrono::steady_clock::time_point mono,
                                       std::chrono::system_clock::time_point wall) const;

  // The installing flag: claimed by an atomic exchange, read with a plain load.
  [[nodiscard]] bool installing() const noexcept { return m_installing.load(); }
  [[nodiscard]] bool claim_install() noexcept { return !m_installing.exchange(true); }
  void clear_installing() noexcept { m_installing.store(false); }

  [[nodiscard]] std::optional<DownloadedRelease> downloaded_release(std::string_view version) const;
  void store_download(DownloadedRelease release);

  void set_install_error(std::string code);
  [[nodiscard]] std::optional<std::string> install_error() const;

 private:
  const std::filesystem::path m_settings_path;
  const UpdateSite m_site;

  mutable std::mutex m_settings_mutex;
  UpdateSettings m_settings;

  mutable std::mutex m_status_mutex;
  std::optional<CheckRecord> m_last_check;

  mutable std::mutex m_install_error_mutex;
  std::optional<std::string> m_install_error;

  mutable std::mutex m_download_mutex;
  std::optional<DownloadedRelease> m_downloaded;

  std::atomic<bool> m_installing{false};
};

}  // namespace hv::shell
