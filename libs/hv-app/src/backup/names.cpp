/*
 * Makes and checks backup names, validates the list of destinations, tests whether a destination
 * is usable, and looks up a stored backup. The name links these parts: it is both the backup's
 * folder name in a destination and the id inside its manifest, and the lookup requires the two to
 * agree. Validating destinations looks at the text alone, while the probe and the lookup touch the
 * disk.
 */
#include <hv/app/backup/manifest.hpp>
#include <hv/app/backup/names.hpp>

#include <hv/base/fault.hpp>
#include <hv/base/hex.hpp>
#include <hv/base/utf8.hpp>
#include <hv/crypto/secret.hpp>

#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <ctime>

namespace hv::app {

namespace {

namespace fs = std::filesystem;
using namespace file_detail;

// Four random bytes become eight hex digits, which keep apart two backups named in the same second
// and two probe folders in one destination.
AppResult<std::string> random_hex8() {
  std::array<std::uint8_t, 4> bytes{};
  if (!crypto::fill_random_bytes(bytes)) return hv::fail(AppError(AppErrorKind::Crypto));
  return to_hex(bytes);
}

// Covers the ranges 0x00 to 0x1F and 0x7F to 0x9F, so DEL and the C1 controls count as well.
bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

// Joins the prefix, the first eight characters of the vault id, the UTC time and the random part.
// A clock at second 0 gives 19700101T000000Z as the time.
AppResult<std::string> make_backup_name(const domain::VaultId& vault_id, hv::Timestamp now) {
  HV_TRY(const std::string random, random_hex8());
  const std::string id = domain::format_entity_id(vault_id);
  const std::time_t secs = static_cast<std::time_t>(now.secs);
  std::tm tm{};
  char when[32] = {};
  // gmtime_r returns null when the year does not fit its field, and strftime returns 0 when the
  // text does not fit the buffer. A four-digit year needs 17 bytes with the terminator.
  if (::gmtime_r(&secs, &tm) == nullptr ||
      std::strftime(when, sizeof when, "%Y%m%dT%H%M%SZ", &tm) == 0) {
    return hv::fail(AppError::integrity("the clock is out of range"));
  }
  std::string name(kBackupNamePrefix);
  name += id.substr(0, 8);
  name += '-';
  name += when;
  name += '-';
  name += random;
  return name;
}

// Neither a slash nor a dot is allowed, so a valid name joined to a destination is always a single
// folder directly inside it.
bool is_valid_backup_name(std::string_view name) noexcept {
  if (name.size() < 10 || name.size() > 64) return false;
  if (name.substr(0, kBackupNamePrefix.size()) != kBackupNamePrefix) return false;
  for (const char c : name) {
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_absolute_destination(std::string_view path) noexcept {
  return !path.empty() && path.front() == '/';
}

// Stops at the first problem found. An empty list is valid.
AppResult<void> validate_backup_destinations(const std::vector<std::string>& destinations) {
  constexpr std::string_view kField = "destination";
  if (destinations.size() > kMaxBackupDestinations) {
    return hv::fail(AppError::invalid(kField, "too many"));
  }
  for (std::size_t i = 0; i < destinations.size(); ++i) {
    const std::string& entry = destinations[i];
    std::size_t chars = 0;
    bool control = false;
    std::size_t pos = 0;
    // Counts code points and not bytes, so a two-byte letter such as é counts once towards the
    // limit. The loop relies on next_code_point moving pos forward even when it fails.
    while (pos < entry.size()) {
      char32_t c = 0;
      if (!hv::next_code_point(entry, pos, c)) {
        c = 0xFFFD;  // not text: counts as one character, the path checks decide
      }
      ++chars;
      if (is_control(c)) control = true;
    }
    if (entry.empty() || chars > kMaxDestinationChars) {
      return hv::fail(AppError::invalid(kField, "too long"));
    }
    if (control) return hv::fail(AppError::invalid(kField, "control character"));
    if (!is_absolute_destination(entry)) {
      return hv::fail(AppError::invalid(kField, "not an absolute path"));
    }
    // Compares the exact text with the earlier entries, so "/a" and "/a/" count as two
    // destinations.
    for (std::size_t j = 0; j < i; ++j) {
      if (destinations[j] == entry) return hv::fail(AppError::invalid(kField, "duplicate"));
    }
  }
  return {};
}

// Has three outcomes: an error when the probe cannot be created or written, false when it was
// written but not deleted, and true when both worked. After false, the probe folder and its file
// stay behind.
AppResult<bool> probe_backup_destination(const fs::path& folder) {
  HV_TRY(const std::string random, random_hex8());
  const fs::path probe_dir = folder / (std::string(kProbeFolderPrefix) + random);
  HV_TRY_VOID(make_folder(probe_dir));
  // Written and deleted inside the folder just made, opened once: nothing
  // swapped in at its name meanwhile takes the probe elsewhere.
  HV_TRY(const Fd dir, open_folder(probe_dir));
  {
    // The scope closes the file before it is deleted below.
    HV_TRY(Fd fd, create_new_at(dir.get(), kProbeFileName));
    HV_TRY_VOID(write_all(fd.get(), kProbeFileText, "backup.probe.write"));
  }
  const std::string probe_name(kProbeFileName);
  if (hv::fault_point("backup.probe.delete") != 0 ||
      ::unlinkat(dir.get(), probe_name.c_str(), 0) != 0) {
    return false;
  }
  (void)::rmdir(probe_dir.c_str());
  return true;
}

// A destination that is absent, unreadable or holds a malformed manifest is skipped, so one bad
// entry does not hide a backup in a later one. False therefore also covers destinations that could
// not be read.
bool find_backup_in_destinations(const std::vector<std::string>& destinations,
                                 std::string_view name) {
  if (!is_valid_backup_name(name)) return false;
  for (const std::string& destination : destinations) {
    const fs::path manifest =
        fs::path(destination) / std::string(name) / std::string(kManifestFileName);
    struct stat st {};
    // Checking for a regular file first avoids opening a named pipe, where the open could block.
    // If a link takes the file's place after this check, the no_follow open refuses it.
    if (::lstat(manifest.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    auto fd = open_read(manifest, /*no_follow=*/true);
    if (!fd) continue;
    // The extra byte makes an oversized file visible: it arrives as one byte over the maximum, and
    // decode_backup_manifest rejects it instead of parsing a cut-off text.
    auto bytes = read_at_most(fd->get(), kMaxManifestSize + 1);
    if (!bytes) continue;
    const auto decoded = decode_backup_manifest(*bytes);
    // The id must match as well, so another backup's manifest placed in a folder of this name does
    // not count.
    if (decoded && decoded->id == name) return true;
  }
  return false;
}

}  // namespace hv::app
