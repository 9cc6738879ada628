#pragma once
// Installing a verified release: the signed file name of the installer, the release file-name
// table, and the replacement of the running program file followed by a restart.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hv/base/result.hpp"

namespace hv::shell {

// The platform key of this build in the release file-name table.
inline constexpr std::string_view kReleasePlatformKey = "linux";

// The `file:` field of the trusted comment of a signature given as base64 of a minisign signature
// file; none when the text is not one or names no file.
[[nodiscard]] std::optional<std::string> read_signed_file_name(std::string_view signature_text);

// The release file name of a platform key for a version ("Halvorium_{version}_amd64.AppImage" for
// `linux`); none for a key the table does not hold.
[[nodiscard]] std::optional<std::string> lookup_release_file_name(std::string_view platform_key,
                                                                  std::string_view version);

// What decides which file an install replaces: the environment the AppImage runtime sets, the
// executable of this process and the mount table.
struct ProgramFileInputs {
  std::optional<std::string> appimage;  // $APPIMAGE
  std::optional<std::string> appdir;    // $APPDIR
  std::filesystem::path exe;            // the target of /proc/self/exe
  std::string mountinfo;                // the text of /proc/self/mountinfo
};

// The program file to replace. The AppImage named by $APPIMAGE only when this process really runs
// from it: the executable lies inside $APPDIR, $APPDIR is a FUSE mount of the mount table, and that
// mount is of this image (its source is the image file, or the mount folder carries the runtime's
// name for it, ".mount_" and the first six characters of the image's name). A variable inherited
// from another AppImage (a terminal opened from one) fails these tests, and the executable itself
// is the program file. None when no regular file is found.
[[nodiscard]] std::optional<std::filesystem::path> choose_program_file(
    const ProgramFileInputs& inputs);

// choose_program_file over this process's environment, executable and mount table.
[[nodiscard]] std::optional<std::filesystem::path> running_program_file();

// Whether the install could replace `program`: an absolute path of a regular file, in a folder
// where a new file can be created (tried with a temporary file that is removed again). The error
// is update_failed. Nothing is written outside the program's folder.
[[nodiscard]] hv::Result<void, std::string> check_program_replaceable(
    const std::filesystem::path& program);

// Writes the installer over `program`: a new temporary file with a random name beside it (created
// exclusively, never through a link, mode 0700 while it is written), flushed, given mode 0755,
// renamed over the program, the folder flushed. Fault points "update.install.<step>". The error is
// update_failed (no program file, or a folder that cannot be written, say, for a packaged install);
// a failed install leaves no temporary file and removes nothing else.
[[nodiscard]] hv::Result<void, std::string> install_update_blocking(
    const std::filesystem::path& program, std::string_view installer);

// Starts the program file again in this process (execv with `args` after the program's name); it
// returns only when that fails.
void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace hv::shell
