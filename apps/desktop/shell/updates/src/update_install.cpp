/*
 * Works out which file on disk the running program came from, replaces that file with new
 * installer bytes, and starts it again. running_program_file collects the environment, the exe
 * link and the mount table and hands them to choose_program_file, which prefers an AppImage that
 * proves to be mounted for this process and otherwise takes the executable itself.
 * check_program_replaceable and install_update_blocking take such an absolute path and report
 * failures as kUpdateFailed, whatever the cause. restart_program then swaps the process for the
 * file at that path.
 */
#include "hv/shell/updates/update_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "hv/base/durable_file.hpp"
#include "hv/json/reader.hpp"
#include "hv/shell/replace_file.hpp"
#include "hv/shell/updates/minisign.hpp"
#include "hv/shell/updates/update_check.hpp"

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

// stat follows symbolic links, so a link to a regular file counts; a missing path or a folder does
// not.
bool names_regular_file(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_text_file(const char* path) {
  std::string text;
  // The "e" flag closes the descriptor on exec, so it cannot leak into the program that
  // restart_program starts. A file that cannot be opened yields an empty string.
  if (std::FILE* f = std::fopen(path, "re")) {
    // Files under /proc report no useful size, so the text is read in chunks until fread returns
    // nothing.
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// A field of the mount table with its octal escapes (\040 for a space, say) undone.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Three octal digits must follow the backslash, and the first stops at 3 so that the value
    // fits a byte: \040 gives 0*64 + 4*8 + 0 = 32, a space. A backslash without them is copied as
    // it is.
    if (field[i] == '\\' && field.size() - i > 3 && field[i + 1] >= '0' && field[i + 1] <= '3' &&
        field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

// The views point into `line`, so its text must outlive them. Runs of spaces give no empty fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const std::size_t end = std::min(line.find(' ', pos), line.size());
    if (end > pos) fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

struct MountEntry {
  std::string mount_point;
  std::string fs_type;
  std::string source;
};

// The last mount of the table at `mount_point` (a later mount hides an earlier one there).
std::optional<MountEntry> find_mount(std::string_view mountinfo,
                                     const std::filesystem::path& mount_point) {
  std::optional<MountEntry> found;
  std::size_t pos = 0;
  while (pos < mountinfo.size()) {
    const std::size_t end = std::min(mountinfo.find('\n', pos), mountinfo.size());
    const auto fields = split_spaces(mountinfo.substr(pos, end - pos));
    pos = end + 1;
    // id parent major:minor root mount-point options [optional fields] - type source options
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Six fixed fields come before the dash, so it cannot stand earlier than index 6, and the type
    // and source must follow it. Lines that do not fit are skipped rather than ending the search.
    if (fields.size() < 5 || dash == fields.end() || dash - fields.begin() < 6 ||
        fields.end() - dash < 3)
      continue;
    MountEntry entry{unescape_mount_field(fields[4]), std::string(*(dash + 1)),
                     unescape_mount_field(*(dash + 2))};
    if (std::filesystem::path(entry.mount_point) == mount_point) found = std::move(entry);
  }
  return found;
}

// Device and inode identify the file, so different spellings, symbolic links and hard links of one
// file match. If either stat fails, the answer is false.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// `inner` is a path below `outer` (both absolute and without "." or ".." components).
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // the trailing separator of "/a/b/"
    // Whole components are compared, so "/a/bc" is not below "/a/b".
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

bool runs_from_image(const std::filesystem::path& image, const std::filesystem::path& appdir,
                     const std::filesystem::path& exe, std::string_view mountinfo) {
  if (!appdir.is_absolute() || exe.empty()) return false;
  std::error_code ec;
  // The exe link and the mount table hold resolved paths, so symbolic links in APPDIR are resolved
  // before it is compared with them.
  const std::filesystem::path dir = std::filesystem::canonical(appdir, ec);
  if (ec || !lies_below(exe, dir)) return false;
  const auto mount = find_mount(mountinfo, dir);
  // The dot matters: a subtype written as "fuse.name" passes, while "fuseblk" does not.
  if (!mount || (mount->fs_type != "fuse" && mount->fs_type.rfind("fuse.", 0) != 0)) return false;
  // The source of the mount names the image when it is a path; otherwise the runtime's name of the
  // mount folder has to fit the image.
  if (!mount->source.empty() && mount->source.front() == '/')
    return same_file(mount->source, image);
  const std::string folder = dir.filename().native();
  const std::string name = image.filename().native();
  // An image called Halvorium_1.2.0_amd64.AppImage gives ".mount_Halvor"; the folder must start
  // with that and have at least one more character.
  const std::string expected = ".mount_" + name.substr(0, std::min<std::size_t>(name.size(), 6));
  return folder.size() > expected.size() && folder.compare(0, expected.size(), expected) == 0;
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
  // The search resumes after the inserted version, so text in the version is not expanded again.
  // Key "linux" with version 1.2.0 gives Halvorium_1.2.0_amd64.AppImage.
  for (std::size_t pos = name.find(kPlaceholder); pos != std::string::npos;
       pos = name.find(kPlaceholder, pos + version.size()))
    name.replace(pos, kPlaceholder.size(), version);
  return name;
}

std::optional<std::filesystem::path> choose_program_file(const ProgramFileInputs& inputs) {
  // Child processes inherit APPIMAGE and APPDIR, so the two may describe another program's image.
  // They have to agree with this process's executable and mounts before the image is chosen;
  // otherwise the executable is used.
  if (inputs.appimage && inputs.appdir) {
    const std::filesystem::path image(*inputs.appimage);
    if (image.is_absolute() && image.extension() == ".AppImage" && names_regular_file(image) &&
        runs_from_image(image, std::filesystem::path(*inputs.appdir), inputs.exe, inputs.mountinfo))
      return image;
  }
  if (inputs.exe.empty() || !inputs.exe.is_absolute() || !names_regular_file(inputs.exe))
    return std::nullopt;
  return inputs.exe;
}

std::optional<std::filesystem::path> running_program_file() {
  ProgramFileInputs inputs;
  if (const char* image = std::getenv("APPIMAGE")) inputs.appimage = image;
  if (const char* dir = std::getenv("APPDIR")) inputs.appdir = dir;
  std::error_code ec;
  inputs.exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // With an empty exe, choose_program_file returns nullopt on both of its paths.
  if (ec) inputs.exe.clear();
  if (inputs.appimage && inputs.appdir) inputs.mountinfo = read_text_file("/proc/self/mountinfo");
  return choose_program_file(inputs);
}

hv::Result<void, std::string> check_program_replaceable(const std::filesystem::path& program) {
  if (program.empty() || !program.is_absolute() || !names_regular_file(program))
    return hv::fail(std::string(kUpdateFailed));
  // Creating a file beside the program is what the install does first; the probe is removed when
  // it goes out of scope.
  auto probe = hv::TemporaryFile::create_beside(program, 0700);
  if (!probe) return hv::fail(std::string(kUpdateFailed));
  return {};
}

hv::Result<void, std::string> install_update_blocking(const std::filesystem::path& program,
                                                      std::string_view installer) {
  // Without a program file there is nothing to replace, and nothing is written anywhere.
  if (program.empty() || !program.is_absolute() || !program.has_filename())
    return hv::fail(std::string(kUpdateFailed));
  // Mode 0755 makes the new file executable, which restart_program needs.
  if (!replace_file(program, installer, {{}, 0755, true, "update.install"}))
    return hv::fail(std::string(kUpdateFailed));
  return {};
}

void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.push_back(program.string());
  owned.insert(owned.end(), args.begin(), args.end());
  // These pointers refer to the strings in `owned`, so that vector must be complete before they
  // are taken and stay unchanged until execv. execv needs the closing null pointer and returns
  // only when it fails, in which case control goes back to the caller.
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(owned.front().c_str(), argv.data());
}

}  // namespace hv::shell
