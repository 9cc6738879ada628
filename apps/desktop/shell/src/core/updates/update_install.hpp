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

// The program file that is running: the AppImage the runtime started when there is one, otherwise
// the executable itself. None when it cannot be found.
[[nodiscard]] std::optional<std::filesystem::path> running_program_file();

// Writes the installer over `program`: a temporary file "<program>.tmp" beside it, flushed, mode
// 0755, renamed over the program, the folder flushed. Fault points "update.install.<step>". The
// error is update_failed (the folder cannot be written, say, for a packaged install).
[[nodiscard]] hv::Result<void, std::string> install_update_blocking(
    const std::filesystem::path& program, std::string_view installer);

// Starts the program file again in this process (execv with `args` after the program's name); it
// returns only when that fails.
void restart_program(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace hv::shell
