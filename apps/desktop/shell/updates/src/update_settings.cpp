/*
 * Converts the update channel and the automatic-check flag between JSON and UpdateSettings, and
 * keeps them in a file. Two decoders, one working on text and one on an already parsed value,
 * start from the default settings, accept an object or a positional array, and overwrite what the
 * input supplies. Loading reports no error: it maps a missing file to the defaults and an unusable
 * one to settings with automatic checks off. Saving builds the text by hand and passes it to
 * replace_file.
 */
#include "hv/shell/updates/update_settings.hpp"

#include <array>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "hv/base/folders.hpp"
#include "hv/json/fields.hpp"
#include "hv/json/reader.hpp"
#include "hv/shell/replace_file.hpp"
#include "hv/shell/updates/version_policy.hpp"

namespace hv::shell {
namespace {

// Positions double as the numeric values of UpdateChannel, since the code casts between index and
// enum in both directions. Reordering or inserting a name needs the same change in the enum, or
// names would decode to the wrong channel.
constexpr std::array<std::string_view, 3> kChannelNames{"alpha", "beta", "stable"};

std::string message_of(const hv::json::JsonError& e) { return e.message; }

hv::Result<UpdateChannel, std::string> read_channel(hv::json::Reader& r) {
  auto index = hv::json::read_enum(r, kChannelNames);
  if (!index) return hv::fail(message_of(index.error()));
  return static_cast<UpdateChannel>(*index);
}

hv::Result<bool, std::string> read_flag(hv::json::Reader& r) {
  auto flag = hv::json::read_json_bool(r);
  if (!flag) return hv::fail(message_of(flag.error()));
  return *flag;
}

// Reduces a JsonError to its message, so that reader calls fit into functions whose error type is
// a string.
template <class T>
hv::Result<T, std::string> wrap(hv::Result<T, hv::json::JsonError> r) {
  if (!r) return hv::fail(message_of(r.error()));
  // A void result has no value to move out, so it needs its own branch to compile.
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

hv::Result<UpdateSettings, std::string> read_settings(hv::json::Reader& r) {
  UpdateSettings s = default_update_settings();
  const auto next = r.peek();
  // The array form is positional, channel first and flag second. ["beta"] sets the channel and
  // keeps the default flag; [] keeps both defaults.
  if (next == '[') {
    HV_TRY_VOID(wrap(r.enter('[')));
    bool first = true;
    HV_TRY(const bool has_channel, wrap(r.next_element(first)));
    if (!has_channel) return s;
    HV_TRY(s.channel, read_channel(r));
    HV_TRY(const bool has_flag, wrap(r.next_element(first)));
    if (!has_flag) return s;
    HV_TRY(s.auto_check, read_flag(r));
    HV_TRY_VOID(wrap(r.end_array()));
    return s;
  }
  if (next != '{') return hv::fail(std::string("expected struct UpdateSettings"));
  HV_TRY_VOID(wrap(r.enter('{')));
  bool first = true;
  bool seen_channel = false;
  bool seen_flag = false;
  for (;;) {
    HV_TRY(auto key, wrap(r.next_key(first)));
    if (!key) break;
    if (*key == "channel") {
      // A repeated key is an error; neither the first nor the last value wins.
      if (seen_channel) return hv::fail(std::string("duplicate field `channel`"));
      seen_channel = true;
      HV_TRY(s.channel, read_channel(r));
    } else if (*key == "autoCheck") {
      if (seen_flag) return hv::fail(std::string("duplicate field `autoCheck`"));
      seen_flag = true;
      HV_TRY(s.auto_check, read_flag(r));
    } else {
      // Unknown keys are tolerated, but their value must be consumed so that the reader stands at
      // the next key.
      HV_TRY_VOID(wrap(r.skip_value()));
    }
  }
  return s;
}

hv::Result<UpdateChannel, std::string> channel_from_value(const hv::json::Value& v) {
  auto index = hv::json::enum_from_value(v, kChannelNames);
  if (!index) return hv::fail(message_of(index.error()));
  return static_cast<UpdateChannel>(*index);
}

hv::Result<bool, std::string> flag_from_value(const hv::json::Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  return hv::fail("invalid type: " + hv::json::describe_value(v) + ", expected a boolean");
}

}  // namespace

std::string_view channel_name(UpdateChannel channel) noexcept {
  const auto i = static_cast<std::size_t>(channel);
  // A value outside the table falls back to "stable" instead of indexing past the end.
  return i < kChannelNames.size() ? kChannelNames[i] : std::string_view("stable");
}

// The match is exact, so "Beta" gives nullopt.
std::optional<UpdateChannel> channel_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kChannelNames.size(); ++i)
    if (kChannelNames[i] == name) return static_cast<UpdateChannel>(i);
  return std::nullopt;
}

UpdateChannel derive_default_channel() {
  const auto running = parse_semver(kRunningVersion);
  if (!running) return UpdateChannel::stable;
  // A build with version 1.4.0-beta.2 defaults to beta. A version that does not parse or is
  // rejected ends up on stable.
  switch (classify_version_channel(*running)) {
    case VersionClass::alpha:
      return UpdateChannel::alpha;
    case VersionClass::beta:
      return UpdateChannel::beta;
    case VersionClass::stable:
    case VersionClass::rejected:
      break;
  }
  return UpdateChannel::stable;
}

UpdateSettings default_update_settings() { return {derive_default_channel(), true}; }

hv::Result<UpdateSettings, std::string> decode_update_settings_file(std::string_view bytes) {
  hv::json::Reader r(bytes);
  HV_TRY(UpdateSettings s, read_settings(r));
  // A failure of finish() after the value discards the settings already decoded.
  HV_TRY_VOID(wrap(r.finish()));
  return s;
}

hv::Result<UpdateSettings, std::string> update_settings_from_value(const hv::json::Value& value) {
  UpdateSettings s = default_update_settings();
  if (const hv::json::Array* a = value.as_array()) {
    // The length is tested before the elements are looked at, so an array of three reports its
    // length even if its first element is also wrong.
    if (a->size() > 2)
      return hv::fail("invalid length " + std::to_string(a->size()) +
                      ", expected fewer elements in array");
    if (!a->empty()) {
      HV_TRY(s.channel, channel_from_value((*a)[0]));
    }
    if (a->size() == 2) {
      HV_TRY(s.auto_check, flag_from_value((*a)[1]));
    }
    return s;
  }
  const hv::json::Object* o = value.as_object();
  if (o == nullptr)
    return hv::fail("invalid type: " + hv::json::describe_value(value) +
                    ", expected struct UpdateSettings");
  bool seen_channel = false;
  bool seen_flag = false;
  // As in the text decoder, the keys may come in either order and unknown ones are ignored.
  for (const hv::json::Member& m : *o) {
    if (m.key == "channel") {
      if (seen_channel) return hv::fail(std::string("duplicate field `channel`"));
      seen_channel = true;
      HV_TRY(s.channel, channel_from_value(m.value));
    } else if (m.key == "autoCheck") {
      if (seen_flag) return hv::fail(std::string("duplicate field `autoCheck`"));
      seen_flag = true;
      HV_TRY(s.auto_check, flag_from_value(m.value));
    }
  }
  return s;
}

// Nothing needs escaping because channel_name returns one of the fixed names. The keys must stay
// the ones read_settings looks for.
std::string update_settings_file_text(const UpdateSettings& settings) {
  std::string out = "{\n  \"channel\": \"";
  out += channel_name(settings.channel);
  out += "\",\n  \"autoCheck\": ";
  out += settings.auto_check ? "true" : "false";
  out += "\n}";
  return out;
}

UpdateSettings load_update_settings(const std::filesystem::path& path) {
  // When the file cannot be used, the user's choice is unknown. Falling back to the defaults would
  // switch on checks that the user may have turned off.
  const UpdateSettings unusable{derive_default_channel(), false};
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // A missing file is no failure here: it goes on to the exists test and gets the defaults. Other
  // errors, such as denied access to the folder, give `unusable`.
  if (ec && ec != std::errc::no_such_file_or_directory) return unusable;
  if (!std::filesystem::exists(status)) return default_update_settings();
  std::ifstream in(path, std::ios::binary);
  if (!in) return unusable;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return unusable;
  auto decoded = decode_update_settings_file(buffer.str());
  return decoded ? *decoded : unusable;
}

hv::Result<void, std::error_code> write_update_settings(const UpdateSettings& settings,
                                                        const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    auto made = hv::create_private_dirs(path.parent_path());
    if (!made) return hv::fail(made.error().error);
  }
  std::filesystem::path tmp = path;
  // replace_extension drops the old extension first, so "x.json" becomes "x.json.tmp" in the same
  // folder, not "x.json.json.tmp".
  tmp.replace_extension(".json.tmp");
  return replace_file(path, update_settings_file_text(settings),
                      {tmp, 0600, false, "updates.settings"});
}

}  // namespace hv::shell
