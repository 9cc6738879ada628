#include "hv/shell/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "hv/base/fault.hpp"

namespace hv::shell {
namespace {

// The fault point "<prefix>.<step>".
std::string point_name(std::string_view prefix, std::string_view step) {
  std::string name(prefix);
  name += '.';
  name += step;
  return name;
}

int point(std::string_view prefix, std::string_view step) {
  return hv::fault_point(point_name(prefix, step));
}

// Written, given its mode, flushed: the steps shared by both kinds of temporary file.
hv::FileResult<void> fill(int fd, std::string_view bytes, const ReplaceOptions& options) {
  if (const int e = point(options.fault_prefix, "created")) return hv::fail(hv::errno_error(e));
  HV_TRY_VOID(hv::write_all(fd, bytes));
  if (const int e = point(options.fault_prefix, "written")) return hv::fail(hv::errno_error(e));
  // The mode is set explicitly: the umask may have taken bits away at creation, and a new
  // temporary file holds the owner's bits only until it is complete.
  if (::fchmod(fd, options.mode) != 0) return hv::fail(hv::errno_error(errno));
  HV_TRY_VOID(hv::sync_file(fd));
  if (const int e = point(options.fault_prefix, "flushed")) return hv::fail(hv::errno_error(e));
  return {};
}

}  // namespace

hv::FileResult<void> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                  const ReplaceOptions& options) {
  const std::string renamed = point_name(options.fault_prefix, "renamed");
  const std::string folder_synced = point_name(options.fault_prefix, "folder_synced");
  const hv::ReplaceSteps steps{renamed, folder_synced, options.sync_folder};
  if (options.temporary.empty()) {
    HV_TRY(hv::TemporaryFile tmp, hv::TemporaryFile::create_beside(target, options.mode));
    HV_TRY_VOID(fill(tmp.fd(), bytes, options));
    HV_TRY_VOID(tmp.close());
    return tmp.replace(target, steps);
  }
  // A fixed temporary name in a folder of the program's own (settings.json.tmp): truncated when a
  // crash left it behind, never opened through a link.
  HV_TRY(hv::UniqueFd fd,
         hv::open_file(options.temporary, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, options.mode));
  HV_TRY_VOID(fill(fd.get(), bytes, options));
  HV_TRY_VOID(fd.close());
  return hv::replace_atomically(options.temporary, target, steps);
}

}  // namespace hv::shell
