/*
 * Reads and writes the settings as JSON, for the settings file and for a command argument. One
 * form table pairs each key with a codec, so both sources and both directions agree on the keys.
 * Loading falls back to the defaults on failure, while saving reports the reason. A save goes
 * through a temporary file that is renamed over the target, and a separate helper describes which
 * settings were loosened.
 */
#include "hv/shell/settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <hv/base/folders.hpp>
#include <hv/json/fields.hpp>
#include <hv/json/form.hpp>
#include <hv/json/reader.hpp>
#include <hv/json/writer.hpp>

#include <cerrno>

#include "hv/shell/replace_file.hpp"

namespace hv::shell {
namespace {

// A command argument reader's failure as the form reader's error, its text unchanged.
template <class T>
json::Result<T> as_form_result(ArgResult<T> read) {
  if (!read) return hv::fail(json::custom_error(std::move(read).error()));
  return std::move(*read);
}

// A setting held as one of a table of texts: from the file as the stored enumerations read, from
// a command argument as the argument's own reader.
template <class E, const auto& kTexts, auto kReadArgument>
struct SettingTextCodec {
  // The enumerator's value is the index into kTexts, so the table must list its texts in
  // enumerator order; read casts the index back the same way.
  static json::Result<void> write(json::Writer& w, E value) {
    w.string_value(kTexts[static_cast<std::size_t>(value)]);
    return {};
  }
  static json::Result<E> read(json::Reader& r) {
    HV_TRY(const std::size_t i, json::read_enum(r, kTexts));
    return static_cast<E>(i);
  }
  static json::Result<E> from_value(const json::Value& v) {
    return as_form_result(kReadArgument(v));
  }
};

// Differs from json::U32Codec only for command arguments, where read_u32_arg supplies the error
// text.
struct MinutesCodec {
  static json::Result<void> write(json::Writer& w, std::uint32_t minutes) {
    return json::U32Codec::write(w, minutes);
  }
  static json::Result<std::uint32_t> read(json::Reader& r) { return json::U32Codec::read(r); }
  static json::Result<std::uint32_t> from_value(const json::Value& v) {
    return as_form_result(read_u32_arg(v));
  }
};

using LanguageCodec = SettingTextCodec<Language, kLanguageTexts, parse_language_arg>;
using ThemeCodec = SettingTextCodec<Theme, kThemeTexts, parse_theme>;

// settings.json and the save_settings argument: one table writes and reads both.
constexpr json::Form kSettingsForm{
    "Settings",
    json::UnknownKeys::Skip,
    json::field<LanguageCodec>("language", &Settings::language),
    json::field<ThemeCodec>("theme", &Settings::theme),
    json::field<MinutesCodec>("autoLockMinutes", &Settings::auto_lock_minutes),
    json::field<json::BoolCodec>("contentProtection", &Settings::content_protection)};

void write_settings_object(json::Writer& w, const Settings& s) {
  (void)json::write_form(w, kSettingsForm, s);  // texts, a number and a flag: cannot fail
}

// No value means the file could not be opened or read to its end; an empty file gives an empty
// string instead.
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives, so it is tried again. Any other
      // error drops the bytes gathered so far, and a partial file is never decoded.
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

hv::Result<Settings, std::string> decode_settings_file(std::string_view bytes) {
  auto decoded =
      json::read_document(bytes, [](json::Reader& r) { return json::read_form(r, kSettingsForm); });
  if (!decoded) return hv::fail(decoded.error().display_text());
  return *decoded;
}

ArgResult<Settings> read_settings_arg(const json::Value& value) {
  // An array passes as well as an object; a text, number, flag or null is refused here with the
  // wrong-type message before the form is tried.
  if (!value.as_array() && !value.as_object())
    return hv::fail(json::invalid_type(describe_found(value), "struct Settings").message);
  auto read =
      json::form_from_value(value, kSettingsForm, json::ExtraElements::FewerElementsInArray);
  if (!read) return hv::fail(std::move(read).error().message);
  return *read;
}

std::string settings_json(const Settings& settings) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  write_settings_object(w, settings);
  return out;
}

std::string settings_file_text(const Settings& settings) {
  std::string out;
  json::Writer w(out, json::Writer::Style::Pretty);
  write_settings_object(w, settings);
  return out;
}

// A missing, unreadable or malformed file gives the defaults without an error. So does a minutes
// value out of range: the whole file is set aside, and its language and theme are not used either.
Settings load_settings(const std::filesystem::path& file) {
  const auto bytes = read_whole_file(file);
  if (!bytes) return {};
  auto decoded = decode_settings_file(*bytes);
  if (!decoded) return {};
  if (decoded->auto_lock_minutes < kMinAutoLockMinutes ||
      decoded->auto_lock_minutes > kMaxAutoLockMinutes)
    return {};
  return *decoded;
}

hv::Result<void, std::string> write_settings(const Settings& settings,
                                             const std::filesystem::path& file) {
  const std::filesystem::path folder = file.parent_path();
  if (!folder.empty()) {
    auto made = hv::create_private_dirs(folder);
    if (!made) return hv::fail(made.error().error.message());
  }
  std::filesystem::path temporary = file;
  // settings.json becomes settings.json.tmp in the same folder, so the rename does not have to
  // cross file systems.
  temporary.replace_extension("json.tmp");
  // The rename itself reaches the device only once the folder is flushed.
  auto replaced =
      replace_file(file, settings_file_text(settings), {temporary, 0600, true, "settings.write"});
  if (!replaced) return hv::fail(replaced.error().message());
  return {};
}

// Reports only changes that loosen protection: content protection going from on to off, or a
// longer auto-lock time. Going from 5 to 15 minutes while switching protection off gives
// "contentProtection=off, autoLockMinutes=15"; the opposite changes give no text.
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
