// The hooks themselves: this file defines the libc entry points it hooks, so
// the linker binds the executable's own calls, and (the executable exporting
// them) the shared libraries' calls, to these definitions; each one finds the
// next definition, libc's, through dlsym(RTLD_NEXT).
#include "syscall_hooks.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_map>

namespace hv::reliability {
namespace {

// ---- the next definitions (libc's) ----

template <class Fn>
Fn next_symbol(const char* name) noexcept {
  // RTLD_NEXT searches the objects loaded after the one that holds this code, so it finds libc's
  // function. A plain call by name would come back to the hook and recurse.
  void* sym = ::dlsym(RTLD_NEXT, name);
  if (sym == nullptr) {
    // Written with the raw system call, because write() is itself a hook here and would need the
    // same lookup that has just failed. The length leaves out the closing NUL.
    static const char kMessage[] = "syscall hooks: a libc symbol is missing\n";
    ::syscall(1 /* SYS_write */, 2, kMessage, sizeof kMessage - 1);
    std::abort();
  }
  return reinterpret_cast<Fn>(sym);
}

// Each use expands to a lambda of its own with its own static, so dlsym runs once per call site,
// on the first call, and the language makes that first call thread-safe. decltype takes the
// signature from the declared libc function, so the pointer matches it, variadic ones included.
#define HV_NEXT(name)                                                                \
  ([]() noexcept {                                                                   \
    static const auto fn = ::hv::reliability::next_symbol<decltype(&::name)>(#name); \
    return fn;                                                                       \
  }())

// ---- the table of open files ----

struct FdEntry {
  // Absolute and normalized when the file was opened, then kept up to date by renamed().
  std::string path;
  int flags = 0;
  // Found by fstat after the open, so a folder opened without O_DIRECTORY is marked too.
  bool directory = false;
};

// Calls such as write, fsync and close carry just a number; this table gives the observer the path
// and open flags behind it. Entries come from the open hooks, so a descriptor made by pipe or dup
// has none. The mutex guards the map.
struct FdTable {
  std::mutex mutex;
  std::unordered_map<int, FdEntry> entries;
};

// A function-local static rather than a global: a hook can be called from another object's static
// initialization, before the globals of this file would be set up.
FdTable& table() {
  // Never destroyed: calls made after static destruction still use it.
  static FdTable* t = [] {
    auto* created = new FdTable;
    // A fork made while another thread holds the lock must not leave the
    // child's copy locked.
    ::pthread_atfork([] { table().mutex.lock(); }, [] { table().mutex.unlock(); },
                     [] { table().mutex.unlock(); });
    return created;
  }();
  return *t;
}

// Returns a copy, so the lock is not held while the observer or the system call runs. An unknown
// descriptor gives an empty path and flags 0; its close is then no write-class call.
FdEntry lookup(int fd) {
  FdTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  auto it = t.entries.find(fd);
  return it == t.entries.end() ? FdEntry{} : it->second;
}

// The fstat is done before the lock is taken. An entry already under this number is overwritten,
// as the number may have been closed by a route that does not pass the hooks and then given out
// again.
void remember(int fd, std::string path, int flags) {
  struct stat st {};
  const bool dir = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  FdTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries[fd] = FdEntry{std::move(path), flags, dir};
}

// A number that is not in the table is simply ignored.
void forget(int fd) {
  FdTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  t.entries.erase(fd);
}

// Open descriptors follow a rename, of the file itself or of a folder above it, so a later fsync
// or write is reported under the name the file has by then.
void renamed(const std::string& from, const std::string& to) {
  FdTable& t = table();
  std::lock_guard<std::mutex> lock(t.mutex);
  for (auto& [fd, entry] : t.entries) {
    // With "/v/a" renamed to "/v/b", an entry "/v/a" becomes "/v/b" and "/v/a/x" becomes "/v/b/x".
    // "/v/ab" stays, because the character after the prefix must be a slash.
    if (entry.path == from) {
      entry.path = to;
    } else if (entry.path.size() > from.size() && entry.path.compare(0, from.size(), from) == 0 &&
               entry.path[from.size()] == '/') {
      entry.path = to + entry.path.substr(from.size());
    }
  }
}

// An absolute, lexically normal form of `path` as seen from `dirfd`.
std::string absolute_path(int dirfd, const char* path) {
  // Just the observer's view of the path is empty here; libc still gets the null pointer and gives
  // its own answer.
  if (path == nullptr) return {};
  std::filesystem::path p(path);
  if (p.is_relative()) {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char buf[4096];
      if (::getcwd(buf, sizeof buf) != nullptr) base = buf;
    } else {
      // The folder's path comes from the table. If it is not known, the base stays empty and the
      // path is returned relative.
      base = lookup(dirfd).path;
    }
    if (base.empty()) return p.lexically_normal().string();
    p = std::filesystem::path(base) / p;
  }
  // Works on the text alone: "." and ".." are folded, symbolic links are not followed, and the
  // path need not exist yet. A trailing slash survives the normalization, so "/v/a/" is trimmed to
  // "/v/a" to compare equal with the table's entries; the root "/" keeps its slash.
  std::string out = p.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// ---- the observer ----

std::atomic<Observer*> g_observer{nullptr};
thread_local int t_depth = 0;  // > 0 while this thread is inside an observer

// Held around calls into an observer. File work the observer does itself then goes straight to
// libc instead of being observed in turn, which would recurse. The counter is per thread, so other
// threads stay observed meanwhile.
struct Inside {
  Inside() { ++t_depth; }
  ~Inside() { --t_depth; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;
};

// Null means that the hook passes the call through. The acquire pairs with the exchange in
// set_observer, so the fields of a newly set observer are visible here. The pointer is not owned:
// the observer must outlive the calls that have already loaded it.
Observer* active_observer() noexcept {
  if (t_depth > 0) return nullptr;
  return g_observer.load(std::memory_order_acquire);
}

// SIGKILL cannot be caught, so no destructor, exit handler or stdio flush runs, as in a real
// crash. The exit is for the case that kill returns; 137 is 128 + 9, the status a shell shows for
// SIGKILL.
[[noreturn]] void kill_self() noexcept {
  ::kill(::getpid(), SIGKILL);
  std::_Exit(137);
}

// The kinds a Short decision can cut. A truncate has a length too, but it is a target size and not
// a number of bytes to write, so it runs whole.
bool is_write_kind(CallKind kind) noexcept {
  return kind == CallKind::Write || kind == CallKind::Pwrite || kind == CallKind::Writev ||
         kind == CallKind::Sendfile;
}

// Asks the observer, runs `real(limit)` (limit: the bytes to write), tells
// the observer the outcome and hands the result back with errno as it was.
template <class Real>
std::int64_t dispatch(Observer* observer, const Call& call, Real&& real) {
  // The observer is asked before anything happens. KillBefore and Fail end the call without
  // running `real`; the other decisions run it once and share the code after the switch.
  Decision decision;
  {
    Inside inside;
    decision = observer->before(call);
  }
  Outcome outcome;
  switch (decision.kind) {
    case Decision::Kind::KillBefore:
      kill_self();
    case Decision::Kind::Fail: {
      // The system call is not made, yet after() is told of a failure marked as injected, so an
      // observer can tell it from a real one.
      outcome = {-1, decision.error, true};
      {
        Inside inside;
        observer->after(call, outcome);
      }
      // Set after the observer has run, since its own calls may have changed errno.
      errno = decision.error;
      return -1;
    }
    case Decision::Kind::Short: {
      // kHalf rounds down: a write of 5 bytes becomes one of 2, and a write of 1 byte becomes one
      // of 0.
      const std::size_t bytes =
          decision.bytes == Decision::kHalf ? call.length / 2 : decision.bytes;
      // A limit that is not below the length cuts nothing: a Short of 10 on a write of 10 bytes
      // runs whole and is not marked as injected.
      if (is_write_kind(call.kind) && bytes < call.length) {
        outcome.result = real(bytes);
        outcome.injected = true;
        break;
      }
      outcome.result = real(call.length);
      break;
    }
    default:
      outcome.result = real(call.length);
      break;
  }
  // Read straight after the system call, before the observer can change it. The caller gets this
  // value back at the end.
  const int saved = errno;
  outcome.error = outcome.result < 0 ? saved : 0;
  {
    Inside inside;
    observer->after(call, outcome);
  }
  // Comes last: the system call has taken effect and the observer has seen its outcome before the
  // process dies.
  if (decision.kind == Decision::Kind::KillAfter) kill_self();
  errno = saved;
  return outcome.result;
}

// Must run before the call it describes, as a close removes the table entry. Length, offset and
// data are left for the hook to fill in.
Call fd_call(CallKind kind, int fd) {
  FdEntry entry = lookup(fd);
  Call call;
  call.kind = kind;
  call.fd = fd;
  call.path = std::move(entry.path);
  call.flags = entry.flags;
  call.directory = entry.directory;
  return call;
}

// With O_APPEND a write lands at the end of the file whatever the file position is, so the size is
// the offset. Otherwise a seek by 0 reads the position without moving it; on a pipe it fails and
// gives -1.
std::int64_t current_offset(int fd, int flags) {
  if ((flags & O_APPEND) != 0) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  }
  return ::lseek(fd, 0, SEEK_CUR);
}

// O_TMPFILE includes the bit of O_DIRECTORY, so the whole mask is compared. A test for nonzero
// would take a plain O_DIRECTORY open for one with a mode, and the hook would read an argument
// that was not passed.
bool needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

template <class Real>
int hooked_open(int dirfd, const char* path, int flags, mode_t mode, Real&& real) {
  Observer* observer = active_observer();
  if (observer == nullptr) {
    const int fd = real();
    // Remembered without an observer too, so that one set later finds the paths of files that are
    // already open.
    if (fd >= 0) remember(fd, absolute_path(dirfd, path), flags);
    return fd;
  }
  Call call;
  call.kind = CallKind::Open;
  call.path = absolute_path(dirfd, path);
  call.flags = flags;
  // Before the open just the flag can tell; the table entry gets its answer from fstat afterwards.
  call.directory = (flags & O_DIRECTORY) != 0;
  (void)mode;
  // The file is remembered inside the real call. An injected failure therefore leaves no entry,
  // and on success the entry is there when after() runs.
  const auto fd = static_cast<int>(dispatch(observer, call, [&](std::size_t) {
    const int opened = real();
    if (opened >= 0) {
      const int saved = errno;
      remember(opened, call.path, flags);
      errno = saved;
    }
    return static_cast<std::int64_t>(opened);
  }));
  return fd;
}

template <class Real>
int hooked_path_call(CallKind kind, int dirfd, const char* path, Real&& real) {
  Observer* observer = active_observer();
  if (observer == nullptr) return real();
  Call call;
  call.kind = kind;
  call.path = absolute_path(dirfd, path);
  // Taken from the kind of call and not from the disk, where the folder may not exist yet.
  call.directory = kind == CallKind::Mkdir || kind == CallKind::Rmdir;
  return static_cast<int>(
      dispatch(observer, call, [&](std::size_t) { return static_cast<std::int64_t>(real()); }));
}

template <class Real>
int hooked_rename(int olddirfd, const char* from, int newdirfd, const char* to, Real&& real) {
  Observer* observer = active_observer();
  // Both paths are worked out without an observer as well, because the table has to follow the
  // rename in either case.
  std::string old_path = absolute_path(olddirfd, from);
  std::string new_path = absolute_path(newdirfd, to);
  int result = 0;
  if (observer == nullptr) {
    result = real();
  } else {
    Call call;
    call.kind = CallKind::Rename;
    call.path = old_path;
    call.path2 = new_path;
    result = static_cast<int>(
        dispatch(observer, call, [&](std::size_t) { return static_cast<std::int64_t>(real()); }));
  }
  // An injected failure gives -1 as well, so the table keeps the old names when nothing moved.
  if (result == 0) {
    const int saved = errno;
    renamed(old_path, new_path);
    errno = saved;
  }
  return result;
}

// The length is for the observer alone. `real` takes no limit, so a decision can fail the call or
// kill the process around it but not shorten it.
template <class Real>
int hooked_fd_call(CallKind kind, int fd, std::size_t length, Real&& real) {
  Observer* observer = active_observer();
  if (observer == nullptr) return real();
  Call call = fd_call(kind, fd);
  call.length = length;
  return static_cast<int>(
      dispatch(observer, call, [&](std::size_t) { return static_cast<std::int64_t>(real()); }));
}

}  // namespace

// ---- the public part ----

std::string_view to_string(CallKind kind) noexcept {
  // These names begin the labels built by CallFilter::label_of, and a filter compares labels
  // exactly: changing one changes which calls a stored label matches.
  switch (kind) {
    case CallKind::Open:
      return "open";
    case CallKind::Write:
      return "write";
    case CallKind::Pwrite:
      return "pwrite";
    case CallKind::Writev:
      return "writev";
    case CallKind::Sendfile:
      return "sendfile";
    case CallKind::Ftruncate:
      return "ftruncate";
    case CallKind::Truncate:
      return "truncate";
    case CallKind::Fsync:
      return "fsync";
    case CallKind::Fdatasync:
      return "fdatasync";
    case CallKind::Rename:
      return "rename";
    case CallKind::Unlink:
      return "unlink";
    case CallKind::Rmdir:
      return "rmdir";
    case CallKind::Mkdir:
      return "mkdir";
    case CallKind::Close:
      return "close";
  }
  return "?";
}

// O_RDONLY is 0 and has no bit to test, so an open counts when it can write, create or truncate.
// Opening a folder read-only and closing it do not count, while the fsync between them does.
bool Call::write_class() const noexcept {
  switch (kind) {
    case CallKind::Open:
      return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    case CallKind::Close:
      return (flags & (O_WRONLY | O_RDWR)) != 0;
    default:
      return true;
  }
}

namespace {
bool path_under(std::string_view path, std::string_view root) noexcept {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  // Whole path components count: the root "/v" covers "/v" and "/v/a" but not "/va". The root "/"
  // has its own test below, since the character after it is the start of a name and not a slash.
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/' || root == "/";
}
}  // namespace

bool Call::under(std::string_view root) const noexcept {
  // A rename belongs to the root when either end lies under it, so moves into and out of the
  // folder are both seen.
  return path_under(path, root) || (!path2.empty() && path_under(path2, root));
}

// Copies from the caller's buffers, which are sure to hold the data just while the call is
// running. Sendfile moves data without a user buffer, so its result is empty. The full requested
// length is copied, even when less was written.
std::vector<std::uint8_t> Call::bytes() const {
  std::vector<std::uint8_t> out;
  if (kind == CallKind::Write || kind == CallKind::Pwrite) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (p != nullptr) out.assign(p, p + length);
  } else if (kind == CallKind::Writev) {
    for (int i = 0; i < iovcnt; ++i) {
      const auto* p = static_cast<const std::uint8_t*>(iov[i].iov_base);
      out.insert(out.end(), p, p + iov[i].iov_len);
    }
  }
  return out;
}

Observer* set_observer(Observer* observer) noexcept {
  (void)table();  // set up before the first observed call
  // Hands back the observer that was set before, so the caller can restore it; null switches
  // observation off. The release half publishes the new observer's fields to the threads that load
  // it.
  return g_observer.exchange(observer, std::memory_order_acq_rel);
}

namespace {
class ProbeObserver final : public Observer {
 public:
  std::atomic<bool> seen{false};
  Decision before(const Call& call) override {
    if (call.kind == CallKind::Fsync && call.fd == -2) seen = true;
    // While the probe is set it fails each call it is asked about, those of other threads
    // included.
    return Decision::fail(EBADF);
  }
};
}  // namespace

bool hooks_active() noexcept {
  ProbeObserver probe;
  // If the hooks are linked in, the fsync below reaches the probe. If not, libc refuses the
  // descriptor -2 and `seen` stays false. The former observer is put back before the probe goes
  // out of scope.
  Observer* previous = set_observer(&probe);
  (void)::fsync(-2);
  set_observer(previous);
  return probe.seen.load();
}

bool CallFilter::matches(const Call& call) const {
  // An empty root accepts any path, and an empty label any call. The label is built last, as it is
  // the costly part.
  if (!call.write_class() || (!root.empty() && !call.under(root))) return false;
  return label.empty() || label_of(call) == label;
}

std::string CallFilter::label_of(const Call& call) const {
  std::string_view r = root;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  // Paths are shown relative to the root, so runs in different temporary folders give equal
  // labels. With the root "/tmp/w", a rename of "/tmp/w/a" to "/tmp/w/b" reads "rename /a -> /b".
  // A path outside the root is shown whole.
  auto shown = [&](std::string_view path) {
    return !r.empty() && r != "/" && path_under(path, r) ? path.substr(r.size()) : path;
  };
  std::string raw(to_string(call.kind));
  raw += ' ';
  raw += shown(call.path);
  if (!call.path2.empty()) {
    raw += " -> ";
    raw += shown(call.path2);
  }
  // Runs of 8 or more hex digits (ids, hashes, random name parts) become '*'.
  auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  std::string out;
  for (std::size_t i = 0; i < raw.size();) {
    std::size_t j = i;
    while (j < raw.size() && is_hex(raw[j])) ++j;
    if (j - i >= 8) {
      out += '*';
    } else {
      // A short run is copied together with the character that ended it, and j steps past that
      // character. After a long run j stays on it, and the next pass copies it as a run of length
      // 0.
      out.append(raw, i, j - i);
      if (j < raw.size()) out += raw[j];
      ++j;
    }
    i = j;
  }
  return out;
}

Decision CallCounter::before(const Call& call) {
  if (m_filter.matches(call)) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept in call order. With the same filter, the label at index i is that of the call a KthCall
    // with k = i + 1 hits, if the run repeats the same calls.
    m_labels.push_back(m_filter.label_of(call));
  }
  return Decision::proceed();
}

std::size_t CallCounter::count() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_labels.size();
}

std::vector<std::string> CallCounter::labels() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_labels;
}

Decision KthCall::before(const Call& call) {
  if (!m_filter.matches(call)) return Decision::proceed();
  std::lock_guard<std::mutex> lock(m_mutex);
  // Just matching calls are counted, from 1, and the lock gives calls from several threads
  // distinct numbers.
  ++m_seen;
  if (m_seen < m_k) return Decision::proceed();
  if (m_seen == m_k) {
    m_fired = true;
    m_label = m_filter.label_of(call);
  }
  // With k = 3 and m_times = 2, matching calls 3 and 4 get the decision and call 5 proceeds, as 5
  // >= 3 + 2. An m_times of 0 means no end: the third and all later ones get it.
  if (m_times != 0 && m_seen >= m_k + m_times) return Decision::proceed();
  return m_decision;
}

std::string KthCall::label() const {
  std::lock_guard<std::mutex> lock(const_cast<std::mutex&>(m_mutex));
  return m_label;
}

Decision Recorder::before(const Call& call) {
  // The recorder itself changes nothing; an inner observer, if there is one, decides about the
  // call.
  return m_inner != nullptr ? m_inner->before(call) : Decision::proceed();
}

void Recorder::after(const Call& call, const Outcome& outcome) {
  // The inner observer hears of each outcome, also of calls the filter drops from the record.
  if (m_inner != nullptr) m_inner->after(call, outcome);
  if (!m_filter.matches(call)) return;
  Event e;
  e.kind = call.kind;
  e.fd = call.fd;
  e.path = call.path;
  e.path2 = call.path2;
  e.flags = call.flags;
  e.offset = call.offset;
  e.length = call.length;
  e.directory = call.directory;
  e.result = outcome.result;
  e.error = outcome.error;
  if (outcome.result > 0 && (call.kind == CallKind::Write || call.kind == CallKind::Pwrite ||
                             call.kind == CallKind::Writev)) {
    e.data = call.bytes();
    // Keeps what really went out: a write of 100 bytes that was cut to 50 is recorded with its
    // first 50. A failed call is recorded with its error and without data.
    e.data.resize(std::min(e.data.size(), static_cast<std::size_t>(outcome.result)));
  }
  // Taken late, so the copying above does not hold up other threads. Events stand in the order in
  // which their after() calls got here.
  std::lock_guard<std::mutex> lock(m_mutex);
  m_events.push_back(std::move(e));
}

std::vector<Event> Recorder::events() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_events;
}

}  // namespace hv::reliability

// ---- the hooked entry points ----

using hv::reliability::Call;
using hv::reliability::CallKind;
namespace hooks = hv::reliability;

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (hooks::needs_mode(flags)) {
    va_list ap;
    // The mode is read just when the flags say that the caller passed one; reading a missing
    // argument is undefined. It stays 0 otherwise, and the open ignores it.
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return hooks::hooked_open(AT_FDCWD, path, flags, mode,
                            [&] { return HV_NEXT(open)(path, flags, mode); });
}

// A symbol of its own: code built for large files binds to the names ending in 64 and would get
// past a hook on the plain name.
int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (hooks::needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return hooks::hooked_open(AT_FDCWD, path, flags, mode,
                            [&] { return HV_NEXT(open64)(path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (hooks::needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return hooks::hooked_open(dirfd, path, flags, mode,
                            [&] { return HV_NEXT(openat)(dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if (hooks::needs_mode(flags)) {
    va_list ap;
    va_start(ap, flags);
    mode = static_cast<mode_t>(va_arg(ap, int));
    va_end(ap);
  }
  return hooks::hooked_open(dirfd, path, flags, mode,
                            [&] { return HV_NEXT(openat64)(dirfd, path, flags, mode); });
}

int creat(const char* path, mode_t mode) {
  // creat is defined as an open with these flags, so it goes to the next open and the observer and
  // the table see the flags it implies.
  const int flags = O_CREAT | O_WRONLY | O_TRUNC;
  return hooks::hooked_open(AT_FDCWD, path, flags, mode,
                            [&] { return HV_NEXT(open)(path, flags, mode); });
}

int creat64(const char* path, mode_t mode) {
  const int flags = O_CREAT | O_WRONLY | O_TRUNC;
  return hooks::hooked_open(AT_FDCWD, path, flags, mode,
                            [&] { return HV_NEXT(open64)(path, flags, mode); });
}

ssize_t write(int fd, const void* buf, size_t count) {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(write)(fd, buf, count);
  Call call = hooks::fd_call(CallKind::Write, fd);
  call.data = buf;
  call.length = count;
  // Read before the write, which moves the position.
  call.offset = hooks::current_offset(fd, call.flags);
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    return static_cast<std::int64_t>(HV_NEXT(write)(fd, buf, n));
  }));
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(pwrite)(fd, buf, count, offset);
  Call call = hooks::fd_call(CallKind::Pwrite, fd);
  call.data = buf;
  call.length = count;
  call.offset = offset;
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    return static_cast<std::int64_t>(HV_NEXT(pwrite)(fd, buf, n, offset));
  }));
}

ssize_t pwrite64(int fd, const void* buf, size_t count, off64_t offset) {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(pwrite64)(fd, buf, count, offset);
  Call call = hooks::fd_call(CallKind::Pwrite, fd);
  call.data = buf;
  call.length = count;
  call.offset = offset;
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    return static_cast<std::int64_t>(HV_NEXT(pwrite64)(fd, buf, n, offset));
  }));
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(writev)(fd, iov, iovcnt);
  Call call = hooks::fd_call(CallKind::Writev, fd);
  call.iov = iov;
  call.iovcnt = iovcnt;
  // The sum over all buffers, so that a Short decision can cut the call as if it were one write.
  for (int i = 0; i < iovcnt; ++i) call.length += iov[i].iov_len;
  call.offset = hooks::current_offset(fd, call.flags);
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    if (n >= call.length) return static_cast<std::int64_t>(HV_NEXT(writev)(fd, iov, iovcnt));
    // Builds a shorter list over the same buffers. With buffers of 4 and 6 bytes and n = 5, it
    // holds 4 bytes of the first and 1 of the second.
    std::vector<struct iovec> cut;
    for (int i = 0; i < iovcnt && n > 0; ++i) {
      const std::size_t take = std::min(n, iov[i].iov_len);
      cut.push_back({iov[i].iov_base, take});
      n -= take;
    }
    return static_cast<std::int64_t>(HV_NEXT(writev)(fd, cut.data(), static_cast<int>(cut.size())));
  }));
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(sendfile)(out_fd, in_fd, offset, count);
  // The observer is shown the file that is written; the source is not reported.
  Call call = hooks::fd_call(CallKind::Sendfile, out_fd);
  call.length = count;
  call.offset = hooks::current_offset(out_fd, call.flags);
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    return static_cast<std::int64_t>(HV_NEXT(sendfile)(out_fd, in_fd, offset, n));
  }));
}

ssize_t sendfile64(int out_fd, int in_fd, off64_t* offset, size_t count) noexcept {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(sendfile64)(out_fd, in_fd, offset, count);
  Call call = hooks::fd_call(CallKind::Sendfile, out_fd);
  call.length = count;
  call.offset = hooks::current_offset(out_fd, call.flags);
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    return static_cast<std::int64_t>(HV_NEXT(sendfile64)(out_fd, in_fd, offset, n));
  }));
}

ssize_t copy_file_range(int in_fd, off64_t* in_off, int out_fd, off64_t* out_off, size_t len,
                        unsigned int flags) {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr)
    return HV_NEXT(copy_file_range)(in_fd, in_off, out_fd, out_off, len, flags);
  // Reported as Sendfile, since it too copies between descriptors without a user buffer; filters
  // and Short decisions treat both alike.
  Call call = hooks::fd_call(CallKind::Sendfile, out_fd);
  call.length = len;
  // When the caller passes an output offset, the data goes there and the file position plays no
  // part.
  call.offset = out_off != nullptr ? *out_off : hooks::current_offset(out_fd, call.flags);
  return static_cast<ssize_t>(hooks::dispatch(observer, call, [&](std::size_t n) {
    return static_cast<std::int64_t>(
        HV_NEXT(copy_file_range)(in_fd, in_off, out_fd, out_off, n, flags));
  }));
}

int ftruncate(int fd, off_t length) noexcept {
  // The cast is for the observer's record; libc gets the length as it was passed, so a negative
  // one still brings its own error.
  return hooks::hooked_fd_call(CallKind::Ftruncate, fd, static_cast<std::size_t>(length),
                               [&] { return HV_NEXT(ftruncate)(fd, length); });
}

int ftruncate64(int fd, off64_t length) noexcept {
  return hooks::hooked_fd_call(CallKind::Ftruncate, fd, static_cast<std::size_t>(length),
                               [&] { return HV_NEXT(ftruncate64)(fd, length); });
}

int truncate(const char* path, off_t length) noexcept {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(truncate)(path, length);
  // Works by path and not by descriptor, so the call is built here, with the path made absolute as
  // for the other path hooks.
  Call call;
  call.kind = CallKind::Truncate;
  call.path = hooks::absolute_path(AT_FDCWD, path);
  call.length = static_cast<std::size_t>(length);
  return static_cast<int>(hooks::dispatch(observer, call, [&](std::size_t) {
    return static_cast<std::int64_t>(HV_NEXT(truncate)(path, length));
  }));
}

int truncate64(const char* path, off64_t length) noexcept {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) return HV_NEXT(truncate64)(path, length);
  Call call;
  call.kind = CallKind::Truncate;
  call.path = hooks::absolute_path(AT_FDCWD, path);
  call.length = static_cast<std::size_t>(length);
  return static_cast<int>(hooks::dispatch(observer, call, [&](std::size_t) {
    return static_cast<std::int64_t>(HV_NEXT(truncate64)(path, length));
  }));
}

int fsync(int fd) {
  if (fd == -2) {
    // The probe of hooks_active: never reaches libc.
    hooks::Observer* observer = hooks::active_observer();
    if (observer == nullptr) return (errno = EBADF, -1);
    Call call;
    call.kind = CallKind::Fsync;
    call.fd = fd;
    // Runs if an observer lets the probe proceed; the answer is the one a bad descriptor would
    // get.
    return static_cast<int>(hooks::dispatch(observer, call, [](std::size_t) {
      errno = EBADF;
      return std::int64_t{-1};
    }));
  }
  return hooks::hooked_fd_call(CallKind::Fsync, fd, 0, [&] { return HV_NEXT(fsync)(fd); });
}

int fdatasync(int fd) {
  return hooks::hooked_fd_call(CallKind::Fdatasync, fd, 0, [&] { return HV_NEXT(fdatasync)(fd); });
}

int rename(const char* from, const char* to) noexcept {
  return hooks::hooked_rename(AT_FDCWD, from, AT_FDCWD, to,
                              [&] { return HV_NEXT(rename)(from, to); });
}

int renameat(int olddirfd, const char* from, int newdirfd, const char* to) noexcept {
  return hooks::hooked_rename(olddirfd, from, newdirfd, to,
                              [&] { return HV_NEXT(renameat)(olddirfd, from, newdirfd, to); });
}

int renameat2(int olddirfd, const char* from, int newdirfd, const char* to,
              unsigned int flags) noexcept {
  return hooks::hooked_rename(olddirfd, from, newdirfd, to, [&] {
    return HV_NEXT(renameat2)(olddirfd, from, newdirfd, to, flags);
  });
}

int unlink(const char* path) noexcept {
  return hooks::hooked_path_call(CallKind::Unlink, AT_FDCWD, path,
                                 [&] { return HV_NEXT(unlink)(path); });
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  // One function serves both removals, and the flag decides which kind the observer sees.
  const CallKind kind = (flags & AT_REMOVEDIR) != 0 ? CallKind::Rmdir : CallKind::Unlink;
  return hooks::hooked_path_call(kind, dirfd, path,
                                 [&] { return HV_NEXT(unlinkat)(dirfd, path, flags); });
}

int rmdir(const char* path) noexcept {
  return hooks::hooked_path_call(CallKind::Rmdir, AT_FDCWD, path,
                                 [&] { return HV_NEXT(rmdir)(path); });
}

// glibc's remove reaches unlink and rmdir inside libc, past the hooks: it is
// hooked as the one of the two it will be.
int remove(const char* path) noexcept {
  struct stat st {};
  // lstat and not stat: a symbolic link to a folder is removed as a file. A path that cannot be
  // read counts as an unlink, and libc then reports the error.
  const bool dir = path != nullptr && ::lstat(path, &st) == 0 && S_ISDIR(st.st_mode);
  return hooks::hooked_path_call(dir ? CallKind::Rmdir : CallKind::Unlink, AT_FDCWD, path,
                                 [&] { return HV_NEXT(remove)(path); });
}

int mkdir(const char* path, mode_t mode) noexcept {
  return hooks::hooked_path_call(CallKind::Mkdir, AT_FDCWD, path,
                                 [&] { return HV_NEXT(mkdir)(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  return hooks::hooked_path_call(CallKind::Mkdir, dirfd, path,
                                 [&] { return HV_NEXT(mkdirat)(dirfd, path, mode); });
}

int close(int fd) {
  hooks::Observer* observer = hooks::active_observer();
  if (observer == nullptr) {
    hooks::forget(fd);
    return HV_NEXT(close)(fd);
  }
  // The entry is copied before it is forgotten. Without its flags a close of a written file would
  // no longer count as a write-class call.
  Call call = hooks::fd_call(CallKind::Close, fd);
  // Forgotten before the close: once closed, another thread may get the fd.
  hooks::forget(fd);
  return static_cast<int>(hooks::dispatch(
      observer, call, [&](std::size_t) { return static_cast<std::int64_t>(HV_NEXT(close)(fd)); }));
}

}  // extern "C"
