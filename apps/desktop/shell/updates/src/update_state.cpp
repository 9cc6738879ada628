/*
 * Holds what the updater knows while the program runs: the settings, the latest check, a
 * downloaded release and the latest install error, each under its own mutex. Check results enter
 * through record_check, which cleans the notes and drops unusable dates; status() gathers the
 * pieces and update_status_json turns them into JSON. auto_check_due decides from the settings and
 * the last record whether a new check is needed. status() takes the install-error lock while
 * holding the check lock, so code that needs both must keep that order.
 */
#include "hv/shell/updates/update_state.hpp"

#include <vector>

#include "hv/base/utf8.hpp"
#include "hv/json/time.hpp"
#include "hv/json/writer.hpp"
#include "update_build_config.hpp"

namespace hv::shell {
namespace {

// Counts the code points that survive filtering, before trimming, so the UTF-8 text can reach
// 8,000 bytes.
constexpr std::size_t kMaxNoteCharacters = 2000;

bool dropped_from_notes(char32_t c) noexcept {
  // The newline is tested first because the next test would drop it with the other control
  // characters. Tabs and carriage returns do go: "a\r\nb" becomes "a\nb".
  if (c == 0x0A) return false;
  if (c < 0x20) return true;
  const auto in = [c](char32_t lo, char32_t hi) { return c >= lo && c <= hi; };
  // Many of these code points show nothing or change the layout, such as U+200B and U+202E;
  // private-use ones are dropped too. U+200D is included, so an emoji joined with it falls apart
  // into its parts.
  return in(0x7F, 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C || in(0x115F, 0x1160) ||
         in(0x17B4, 0x17B5) || in(0x180B, 0x180F) || in(0x200B, 0x200F) || in(0x2028, 0x202E) ||
         in(0x2060, 0x206F) || c == 0x3164 || in(0xE000, 0xF8FF) || in(0xFE00, 0xFE0F) ||
         c == 0xFEFF || c == 0xFFA0 || in(0xFFF0, 0xFFFB) || in(0x1BCA0, 0x1BCA3) ||
         in(0x1D173, 0x1D17A) || in(0xE0000, 0xE0FFF) || c > 0xEFFFF;
}

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

hv::Timestamp to_timestamp(std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rest = ns % 1'000'000'000;
  // Division truncates toward zero, but the fraction is stored unsigned and must not be negative.
  // For -1,500,000,000 ns it gives -1 and -500,000,000, which becomes -2 seconds plus 500,000,000
  // ns.
  if (rest < 0) {
    rest += 1'000'000'000;
    --secs;
  }
  return {secs, static_cast<std::uint32_t>(rest)};
}

// Years -9999 to 9999 of the proleptic Gregorian calendar, in seconds since 1970.
constexpr std::int64_t kMinRepresentableSecs = -377'705'116'800;  // -9999-01-01T00:00:00Z
constexpr std::int64_t kMaxRepresentableSecs = 253'402'300'799;   // 9999-12-31T23:59:59Z

void write_optional_text(hv::json::Writer& w, const std::optional<std::string>& text) {
  if (text)
    w.string_value(*text);
  else
    w.null_value();
}

void write_optional_time(hv::json::Writer& w, const std::optional<hv::Timestamp>& t) {
  if (t) {
    // A time that cannot be formatted is written as null, just like a missing one.
    if (auto text = hv::json::format_timestamp(*t)) {
      w.string_value(*text);
      return;
    }
  }
  w.null_value();
}

}  // namespace

UpdateSite UpdateSite::built_in() {
  UpdateSite site;
  site.base_url = std::string(kBuiltInUpdateBaseUrl);
  site.public_key = std::string(kBuiltInUpdatePublicKey);
  return site;
}

std::optional<std::string> clean_release_notes(std::string_view notes) {
  std::vector<std::pair<char32_t, std::string_view>> kept;  // code point, its bytes
  std::size_t pos = 0;
  while (pos < notes.size() && kept.size() < kMaxNoteCharacters) {
    const std::size_t start = pos;
    char32_t c = 0;
    // The loop relies on next_code_point moving `pos` past bytes it rejects; otherwise it would
    // not end.
    if (!hv::next_code_point(notes, pos, c)) continue;  // not UTF-8: skipped
    if (dropped_from_notes(c)) continue;
    kept.emplace_back(c, notes.substr(start, pos - start));
  }
  // Trimming follows filtering, so white space that stood behind a dropped character goes too.
  // Notes with nothing left become nullopt, not an empty string.
  std::size_t first = 0;
  std::size_t last = kept.size();
  while (first < last && is_white_space(kept[first].first)) ++first;
  while (last > first && is_white_space(kept[last - 1].first)) --last;
  if (first == last) return std::nullopt;
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += kept[i].second;
  return out;
}

// Absent values are written as null rather than left out, so a consumer finds the same top-level
// keys in any state.
std::string update_status_json(const UpdateStatus& s) {
  std::string out;
  hv::json::Writer w(out);
  w.begin_object();
  w.key("version");
  w.string_value(s.version);
  w.key("channel");
  w.string_value(channel_name(s.channel));
  w.key("autoCheck");
  w.bool_value(s.auto_check);
  w.key("lastCheckedAt");
  write_optional_time(w, s.last_checked_at);
  w.key("lastError");
  write_optional_text(w, s.last_error);
  w.key("available");
  if (s.available) {
    w.begin_object();
    w.key("version");
    w.string_value(s.available->version);
    w.key("notes");
    write_optional_text(w, s.available->notes);
    w.key("date");
    write_optional_time(w, s.available->date);
    w.end_object();
  } else {
    w.null_value();
  }
  w.key("installError");
  write_optional_text(w, s.install_error);
  w.end_object();
  return out;
}

// The settings are loaded through the member because the parameter has been moved from by then.
// This needs m_settings_path to be declared before m_settings in the class.
UpdateState::UpdateState(std::filesystem::path settings_path, UpdateSite site)
    : m_settings_path(std::move(settings_path)),
      m_site(std::move(site)),
      m_settings(load_update_settings(m_settings_path)) {}

UpdateSettings UpdateState::settings() const {
  std::lock_guard lock(m_settings_mutex);
  return m_settings;
}

hv::Result<void, std::error_code> UpdateState::apply_settings(const UpdateSettings& next) {
  // The file is written first, so a failed write leaves the settings in memory and the last check
  // untouched.
  HV_TRY_VOID(write_update_settings(next, m_settings_path));
  {
    std::lock_guard lock(m_settings_mutex);
    m_settings = next;
  }
  std::lock_guard lock(m_status_mutex);
  // The old record was made under the previous settings. Without it status() offers no update from
  // the old channel, and an automatic check is due at once if enabled and no install is running.
  // This happens even when `next` equals the old settings.
  m_last_check.reset();
  return {};
}

hv::Result<void, std::error_code> UpdateState::save_settings() {
  // settings() returns a copy and releases its lock, so the file write does not hold up readers.
  return write_update_settings(settings(), m_settings_path);
}

void UpdateState::record_check(const CheckResult& result) {
  record_check_at(result, std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

void UpdateState::record_check_at(const CheckResult& result,
                                  std::chrono::steady_clock::time_point mono,
                                  std::chrono::system_clock::time_point wall) {
  CheckOutcome outcome;
  if (const auto* failed = std::get_if<CheckFailed>(&result)) {
    outcome = *failed;
  } else if (std::holds_alternative<NoRelease>(result)) {
    outcome = NoRelease{};
  } else {
    const auto& offered = std::get<OfferedRelease>(result);
    AvailableUpdate update;
    update.version = offered.version;
    if (offered.notes) update.notes = clean_release_notes(*offered.notes);
    // A date outside the range is left out, while the release itself is still offered.
    if (offered.pub_date && offered.pub_date->secs >= kMinRepresentableSecs &&
        offered.pub_date->secs <= kMaxRepresentableSecs)
      update.date = offered.pub_date;
    outcome = std::move(update);
  }
  // A check that got an answer, even "no release", clears the install error; a failed check keeps
  // it. This lock is released before the check lock is taken, which avoids the reverse of the
  // order in status().
  if (!std::holds_alternative<CheckFailed>(outcome)) {
    std::lock_guard lock(m_install_error_mutex);
    m_install_error.reset();
  }
  CheckRecord record{mono, wall, to_timestamp(wall), std::move(outcome)};
  std::lock_guard lock(m_status_mutex);
  // The whole record is replaced, so a failed check also removes an update found earlier from
  // status().
  m_last_check = std::move(record);
}

UpdateStatus UpdateState::status() const {
  UpdateStatus s;
  s.version = std::string(kRunningVersion);
  {
    std::lock_guard lock(m_settings_mutex);
    s.channel = m_settings.channel;
    s.auto_check = m_settings.auto_check;
  }
  std::lock_guard lock(m_status_mutex);
  if (m_last_check) {
    s.last_checked_at = m_last_check->checked_at;
    if (const auto* failed = std::get_if<CheckFailed>(&m_last_check->outcome))
      s.last_error = failed->code;
    if (const auto* update = std::get_if<AvailableUpdate>(&m_last_check->outcome))
      s.available = *update;
  }
  std::lock_guard error_lock(m_install_error_mutex);
  s.install_error = m_install_error;
  return s;
}

bool UpdateState::auto_check_due() const {
  return auto_check_due_at(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
}

bool UpdateState::auto_check_due_at(std::chrono::steady_clock::time_point mono,
                                    std::chrono::system_clock::time_point wall) const {
  {
    std::lock_guard lock(m_settings_mutex);
    if (!m_settings.auto_check) return false;
  }
  if (installing()) return false;
  std::lock_guard lock(m_status_mutex);
  if (!m_last_check) return true;
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  // The steady clock may stand still while the machine sleeps, and the wall clock can be set back.
  // Taking the larger elapsed time covers both cases, and a clock that reads earlier than the
  // record counts as zero.
  const auto mono_elapsed = mono > m_last_check->checked_at_monotonic
                                ? duration_cast<seconds>(mono - m_last_check->checked_at_monotonic)
                                : seconds(0);
  const auto wall_elapsed = wall > m_last_check->checked_at_wall
                                ? duration_cast<seconds>(wall - m_last_check->checked_at_wall)
                                : seconds(0);
  // Elapsed time is cut to whole seconds, so 86,399.9 seconds is not yet due and 86,400, one day,
  // is.
  return std::max(mono_elapsed, wall_elapsed).count() > 86'399;
}

std::optional<DownloadedRelease> UpdateState::downloaded_release(std::string_view version) const {
  std::lock_guard lock(m_download_mutex);
  // There is a single slot, and a stored release of another version counts as none.
  if (m_downloaded && m_downloaded->version == version) return m_downloaded;
  return std::nullopt;
}

void UpdateState::store_download(DownloadedRelease release) {
  std::lock_guard lock(m_download_mutex);
  m_downloaded = std::move(release);
}

void UpdateState::set_install_error(std::string code) {
  std::lock_guard lock(m_install_error_mutex);
  m_install_error = std::move(code);
}

std::optional<std::string> UpdateState::install_error() const {
  std::lock_guard lock(m_install_error_mutex);
  return m_install_error;
}

}  // namespace hv::shell
