/*
 * Reads and saves the settings, and turns them into JSON for the file and for callers. One field
 * table drives both readers, the one for file text and the one for an already parsed argument.
 * Loading falls back to default settings when the file cannot be used, while saving reports its
 * errors as text and replaces the file through a flushed temporary and a rename. The range of the
 * auto-lock minutes is checked on loading, not in the two readers.
 */
#include "hv/shell/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <hv/json/fields.hpp>
#include <hv/json/reader.hpp>
#include <hv/json/writer.hpp>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace hv::shell {
namespace {

// An entry's position is the index handed to both field callbacks below: 0 is language, 1 theme, 2
// autoLockMinutes, and 3 lands in their default branch. Reordering the table means changing both
// switches as well.
constexpr std::array<json::FieldShape, 4> kSettingsFields = {{{"language", true},
                                                             {"theme", true},
                                                             {"autoLockMinutes", true},
                                                             {"contentProtection", true}}};
// Keys outside the table are skipped, so a file that holds additional keys still decodes.
constexpr json::StructShape kSettingsShape{"Settings", kSettingsFields, json::UnknownKeys::Skip};

void write_settings_object(json::Writer& w, const Settings& s) {
  w.begin_object();
  w.key("language");
  // The enum value is used as a position in the text table, and decoding casts the position found
  // back to the enum. Enumerators and texts must therefore stay in the same order.
  w.string_value(kLanguageTexts[static_cast<std::size_t>(s.language)]);
  w.key("theme");
  w.string_value(kThemeTexts[static_cast<std::size_t>(s.theme)]);
  w.key("autoLockMinutes");
  w.u64_value(s.auto_lock_minutes);
  w.key("contentProtection");
  w.bool_value(s.content_protection);
  w.end_object();
}

std::string errno_text(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes all of `bytes` to a new or truncated file and flushes it to the device.
hv::Result<void, std::string> write_flushed(const std::filesystem::path& path,
                                            std::string_view bytes) {
  // The mode 0600 applies when the file is created; one left from an earlier run is emptied and
  // keeps the mode it has.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return hv::fail(errno_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked. With 100 bytes to write and 60 taken, the next
    // round starts at offset 60 and asks for 40.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before the close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return hv::fail(errno_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return hv::fail(errno_text(err));
  }
  if (::close(fd) != 0) return hv::fail(errno_text(errno));
  return {};
}

hv::Result<void, std::string> flush_folder(const std::filesystem::path& folder) {
  // A bare file name has an empty parent path, which stands for the current directory.
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return hv::fail(errno_text(errno));
  const int rc = ::fsync(fd);
  // Read before the close changes it; it has meaning only when rc is not 0.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return hv::fail(errno_text(err));
  return {};
}

// Gives no value when the file cannot be opened or a read fails, even if some bytes had already
// arrived. An empty file gives an empty string instead.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

// Checks the form of the text but not the range of the minutes, which load_settings does
// afterwards. The first field that fails ends the decoding with that error's display text.
hv::Result<Settings, std::string> decode_settings_file(std::string_view bytes) {
  auto decoded = json::read_document(bytes, [](json::Reader& r) -> json::Result<Settings> {
    Settings s;
    HV_TRY_VOID(json::read_struct(r, kSettingsShape,
                                  [&s](std::size_t i, json::Reader& in) -> json::Result<void> {
                                    switch (i) {
                                      case 0: {
                                        HV_TRY(const auto v, json::read_enum(in, kLanguageTexts));
                                        s.language = static_cast<Language>(v);
                                        return {};
                                      }
                                      case 1: {
                                        HV_TRY(const auto v, json::read_enum(in, kThemeTexts));
                                        s.theme = static_cast<Theme>(v);
                                        return {};
                                      }
                                      case 2: {
                                        HV_TRY(s.auto_lock_minutes, json::read_json_u32(in));
                                        return {};
                                      }
                                      default: {
                                        HV_TRY(s.content_protection, json::read_json_bool(in));
                                        return {};
                                      }
                                    }
                                  }));
    return s;
  });
  if (!decoded) return hv::fail(decoded.error().display_text());
  return *decoded;
}

// Takes its fields from a parsed value, as an object or as an array in table order. The minutes
// are accepted here as any number read_u32_arg allows, so a caller that needs the range has to
// check it.
ArgResult<Settings> read_settings_arg(const json::Value& value) {
  Settings s;
  const auto read_field = [&s](std::size_t i, const json::Value& v) -> json::Result<void> {
    const auto fail_with = [](std::string message) {
      return hv::fail(json::custom_error(std::move(message)));
    };
    switch (i) {
      case 0: {
        auto l = parse_language_arg(v);
        if (!l) return fail_with(std::move(l).error());
        s.language = *l;
        return {};
      }
      case 1: {
        auto t = parse_theme(v);
        if (!t) return fail_with(std::move(t).error());
        s.theme = *t;
        return {};
      }
      case 2: {
        auto m = read_u32_arg(v);
        if (!m) return fail_with(std::move(m).error());
        s.auto_lock_minutes = *m;
        return {};
      }
      default: {
        HV_TRY(s.content_protection, json::bool_from_value(v));
        return {};
      }
    }
  };
  // Other kinds of value are turned away first, so that the message names the kind found and the
  // struct expected.
  if (!value.as_array() && !value.as_object())
    return hv::fail(json::invalid_type(describe_found(value), "struct Settings").message);
  auto ok = json::read_struct_from_value(value, kSettingsShape,
                                         json::ExtraElements::FewerElementsInArray, read_field);
  if (!ok) return hv::fail(std::move(ok).error().message);
  return s;
}

std::string settings_json(const Settings& settings) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_settings_object(w, settings);
  return out;
}

// Same members and order as settings_json, in the indented style for the file.
std::string settings_file_text(const Settings& settings) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  write_settings_object(w, settings);
  return out;
}

// A missing, unreadable or undecodable file gives default settings, and the caller is not told
// which case it was.
Settings load_settings(const std::filesystem::path& file) {
  const auto bytes = read_whole_file(file);
  if (!bytes) return {};
  auto decoded = decode_settings_file(*bytes);
  if (!decoded) return {};
  // Minutes outside the limits, which are themselves allowed, discard the whole file: language,
  // theme and content protection go back to their defaults too.
  if (decoded->auto_lock_minutes < kMinAutoLockMinutes ||
      decoded->auto_lock_minutes > kMaxAutoLockMinutes)
    return {};
  return *decoded;
}

// The old file stays in place until the rename, so a failure before it leaves the previous
// settings readable. An error from the last flush comes after the new file has already taken its
// name.
hv::Result<void, std::string> write_settings(const Settings& settings,
                                             const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return hv::fail(ec.message());
  }
  std::filesystem::path temporary = file;
  // For settings.json this gives settings.json.tmp in the same folder, which keeps the rename
  // within one file system.
  temporary.replace_extension("json.tmp");
  // The content must be on the device before the rename, or a crash could leave the final name on
  // an incomplete file.
  HV_TRY_VOID(write_flushed(temporary, settings_file_text(settings)));
  if (::rename(temporary.c_str(), file.c_str()) != 0) return hv::fail(errno_text(errno));
  // The rename itself reaches the device only once the folder is flushed.
  return flush_folder(folder);
}

// Reports just the changes that loosen protection: content protection switched off, or a longer
// wait before locking. Going from on and 5 minutes to off and 15 gives "contentProtection=off,
// autoLockMinutes=15"; the opposite change gives no value.
std::optional<std::string> describe_settings_change(const Settings& old_settings,
                                                    const Settings& new_settings) {
  std::string detail;
  if (old_settings.content_protection && !new_settings.content_protection)
    detail = "contentProtection=off";
  if (new_settings.auto_lock_minutes > old_settings.auto_lock_minutes) {
    if (!detail.empty()) detail += ", ";
    detail += "autoLockMinutes=" + std::to_string(new_settings.auto_lock_minutes);
  }
  if (detail.empty()) return std::nullopt;
  return detail;
}

}  // namespace hv::shell
