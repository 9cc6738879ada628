#include <hv/base/durable_file.hpp>
#include <hv/json/json.hpp>
#include <hv/store/failed_logins.hpp>
#include <hv/store/fs_guard.hpp>

#include "file_io.hpp"
#include "sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace hv::store {

namespace {

using json::Reader;

std::error_code last_error() noexcept { return {errno, std::generic_category()}; }

constexpr json::Form kEntryForm{"FailedLogin", json::UnknownKeys::Skip,
                                json::field<json::U64Codec>("at_ms", &FailedLogin::at_ms),
                                json::field<json::OptionalCodec<json::TextCodec>>(
                                    "slot_id", &FailedLogin::slot_id, json::Presence::Optional)};

json::Result<FailedLogin> read_entry(Reader& r) { return json::read_form(r, kEntryForm); }

// Feeds complete lines to the decoder; stops at a line that is not UTF-8.
class LineCollector {
 public:
  // False once reading must end.
  bool line(std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    if (!is_valid_utf8(text)) return false;
    if (auto e = decode_failed_login(text)) m_entries.push_back(std::move(*e));
    return m_entries.size() < kFailedLoginsMaxEntries;
  }
  std::vector<FailedLogin> take() { return std::move(m_entries); }

 private:
  std::vector<FailedLogin> m_entries;
};

}  // namespace

std::optional<FailedLogin> decode_failed_login(std::string_view line) {
  auto e = json::read_document(line, read_entry);
  if (!e) return std::nullopt;
  return std::move(*e);
}

std::vector<FailedLogin> parse_failed_login_lines(std::string_view content) {
  LineCollector collector;
  if (content.size() > kFailedLoginsReadLimit) content = content.substr(0, kFailedLoginsReadLimit);
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) {
      (void)collector.line(content.substr(start));
      break;
    }
    if (!collector.line(content.substr(start, end - start))) break;
    start = end + 1;
  }
  return collector.take();
}

std::string encode_failed_login(const FailedLogin& entry) {
  std::string out;
  json::Writer w(out);
  (void)json::write_form(w, kEntryForm, entry);  // a number and a text: cannot fail
  out += '\n';
  return out;
}

Result<std::vector<FailedLogin>> read_failed_logins(const VaultPaths& paths) {
  auto fd = hv::open_file(paths.failed_logins, O_RDONLY);
  if (!fd) {
    if (fd.error().value() == ENOENT) return std::vector<FailedLogin>();
    return hv::fail(StoreError::io(fd.error()));
  }
  // Read through a small buffer, one line at a time, within the bounds; a
  // line cut off by the byte bound is dropped as damaged.
  LineCollector collector;
  std::string pending;
  char buf[8192];
  std::size_t total = 0;
  bool go_on = true;
  bool complete = false;
  while (go_on) {
    const std::size_t want = std::min(sizeof buf, kFailedLoginsReadLimit - total);
    if (want == 0) break;
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a read error ends the list quietly
    }
    if (n == 0) {
      complete = true;
      break;
    }
    total += static_cast<std::size_t>(n);
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    while (go_on) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        break;
      }
      pending.append(chunk.substr(0, nl));
      go_on = collector.line(pending);
      pending.clear();
      chunk.remove_prefix(nl + 1);
    }
  }
  (void)fd->close();
  if (go_on && complete && !pending.empty()) (void)collector.line(pending);
  return collector.take();
}

Result<void> append_failed_login(const VaultPaths& paths, const FailedLogin& entry) {
  struct stat st {};
  if (::stat(paths.failed_logins.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kFailedLoginsSizeLimit) {
    if (::unlink(paths.failed_logins.c_str()) != 0) return hv::fail(StoreError::io(last_error()));
  }
  // A line that is not UTF-8 would end every later reading of the journal.
  if (entry.slot_id && !is_valid_utf8(*entry.slot_id)) {
    return hv::fail(StoreError::corrupt("cannot serialize entry"));
  }
  const std::string line = encode_failed_login(entry);
  // A journal created here lasts only once the vault folder is flushed too.
  const bool created = ::stat(paths.failed_logins.c_str(), &st) != 0;
  HV_TRY(hv::UniqueFd fd,
         io(hv::open_file(paths.failed_logins, O_WRONLY | O_APPEND | O_CREAT, 0600)));
  HV_TRY_VOID(io(hv::write_all(fd.get(), line)));
  HV_TRY_VOID(io(hv::sync_file(fd.get())));
  HV_TRY_VOID(io(fd.close()));
  if (created) HV_TRY_VOID(io(hv::sync_folder(paths.failed_logins.parent_path())));
  return {};
}

Result<void> clear_failed_logins(const VaultPaths& paths) {
  HV_TRY_VOID(fault_step("store.failed_logins.clear"));
  if (::unlink(paths.failed_logins.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return hv::fail(StoreError::io(last_error()));
  }
  // The attempts are in the audit log by now: a journal that came back after a power cut would
  // have them logged a second time.
  return io(hv::sync_folder(paths.dir));
}

}  // namespace hv::store
