/*
 * Provides the steps of a self-update as separate functions: reading the file name from a
 * signature, building the expected name from a table, finding the running program, overwriting it
 * and starting it again. They share no mutable state; the caller carries results from one to the
 * next. install_update_blocking writes the bytes it is given, so they must be verified before that
 * call.
 */
#include "core/updates/update_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "core/updates/minisign.hpp"
#include "core/replace_file.hpp"
#include "core/updates/update_check.hpp"
#include "hv/json/reader.hpp"

namespace hv::shell {
namespace {

// The release file-name table, parsed on each use.
constexpr std::string_view kReleaseFileNames = R"({
  "comment": "File names of the release artefacts on the update site; {version} is the release's version. This build installs the linux entry.",
  "windows": "Halvorium_{version}_x64-setup.exe",
  "macos": "Halvorium_{version}_universal.app.tar.gz",
  "macosDisk": "Halvorium_{version}_universal.dmg",
  "linux": "Halvorium_{version}_amd64.AppImage"
})";

// stat follows symbolic links, so a link to a regular file passes; a folder or a missing path does
// not.
bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::optional<std::string> read_signed_file_name(std::string_view signature_text) {
  const auto signature = decode_minisign_signature(signature_text);
  if (!signature) return std::nullopt;
  return trusted_comment_field(signature->trusted_comment, "file:");
}

std::optional<std::string> lookup_release_file_name(std::string_view platform_key,
                                                    std::string_view version) {
  hv::json::Reader r(kReleaseFileNames);
  auto table = r.read_value(hv::json::ObjectMode::Map);
  if (!table || !r.finish() || table->as_object() == nullptr) return std::nullopt;
  const hv::json::Value* entry = hv::json::object_find(*table->as_object(), platform_key);
  if (entry == nullptr || entry->as_string() == nullptr) return std::nullopt;
  std::string name = *entry->as_string();
  constexpr std::string_view kPlaceholder = "{version}";
  // The search resumes after the inserted text, so a version that itself contains the placeholder
  // cannot loop forever. With 1.2.0, linux gives Halvorium_1.2.0_amd64.AppImage.
  for (std::size_t pos = name.find(kPlaceholder); pos != std::string::npos;
       pos = name.find(kPlaceholder, pos + version.size()))
    name.replace(pos, kPlaceholder.size(), version);
  return name;
}

std::optional<std::filesystem::path> running_program_file() {
  // An AppImage runs from a mounted image; the file to replace is the image the runtime names.
  if (const char* image = std::getenv("APPIMAGE")) {
    const std::filesystem::path p(image);
    // A value that fails any of these tests is ignored, and the search falls through to the
    // executable.
    if (p.is_absolute() && p.extension() == ".AppImage" && names_regular_file(p)) return p;
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  // Once the running executable is unlinked, Linux appends " (deleted)" to the link's target,
  // which then normally names no file.
  if (ec || !names_regular_file(self)) return std::nullopt;
  return self;
}

hv::Result<void, std::string> install_update_blocking(const std::filesystem::path& program,
                                                      std::string_view installer) {
  std::filesystem::path tmp = program;
  // Appending keeps the temporary file in the program's folder, as a rename cannot cross file
  // systems.
  tmp += ".tmp";
  auto replaced = replace_file(program, installer, {tmp, 0755, true, "update.install"});
  if (!replaced) {
    ::unlink(tmp.c_str());
    return hv::fail(std::string(kUpdateFailed));
  }
  return {};
}

void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once owned is complete, because its growth could move the strings.
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(owned.front().c_str(), argv.data());
}

}  // namespace hv::shell
