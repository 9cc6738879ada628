#pragma once
// System call hooks for the reliability tests: every write-class libc call the
// process makes (our file code, the standard library's file-system calls and
// SQLite's unix VFS) passes through here first. The hooks live in the test
// executable only (they define open, write, fsync, ... themselves and reach
// libc through dlsym(RTLD_NEXT)); the product never contains them.
//
// One observer at a time sees each call before it is made and decides what
// happens: it goes on, fails with an errno, writes only its first n bytes, or
// the process is killed (SIGKILL) before or just after it. The observer is
// told the result afterwards. Calls the observer itself makes go straight to
// libc, as do calls made while no observer is set.
//
// The observer is called on whatever thread makes the call (the witness
// writer, the worker pool): it must be thread-safe. Observers are meant to be
// set in the process that runs the protocol (the child of a kill run), not
// across a fork with other threads inside them.
#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace hv::reliability {

enum class CallKind : std::uint8_t {
  Open,       // open, open64, openat, openat64, creat
  Write,      // write
  Pwrite,     // pwrite, pwrite64
  Writev,     // writev
  Sendfile,   // sendfile, copy_file_range (fd is the file written)
  Ftruncate,  // ftruncate, ftruncate64
  Truncate,   // truncate, truncate64 (by path)
  Fsync,      // fsync
  Fdatasync,  // fdatasync
  Rename,     // rename, renameat, renameat2 (path -> path2)
  Unlink,     // unlink, unlinkat without AT_REMOVEDIR, remove of a file
  Rmdir,      // rmdir, unlinkat with AT_REMOVEDIR
  Mkdir,      // mkdir, mkdirat
  Close,      // close
};

std::string_view to_string(CallKind kind) noexcept;

// One call, described before it is made. Paths are absolute when the hooks
// could make them so (a relative path is joined to the working folder or to
// the folder the dirfd was opened on); an fd's path comes from the table of
// open files the hooks keep, and is empty for an fd they never saw opened.
struct Call {
  CallKind kind = CallKind::Open;
  int fd = -1;                        // the file written, flushed or closed; Open: -1
  std::string path;                   // the file (or folder) the call is about
  std::string path2;                  // Rename: the new name
  int flags = 0;                      // Open: the open flags; else the flags the fd was opened with
  const void* data = nullptr;         // Write, Pwrite: the bytes to be written
  const struct iovec* iov = nullptr;  // Writev
  int iovcnt = 0;
  std::size_t length = 0;    // bytes to be written (all iovecs); Ftruncate/Truncate: new size
  std::int64_t offset = -1;  // where the bytes go (Write: the fd's position); -1 unknown
  bool directory = false;    // the fd or path is a folder (a folder fsync, rmdir, mkdir)

  // True for the calls that change what is stored: an Open with a write,
  // create or truncate flag, every write, truncate, flush, rename, unlink,
  // rmdir and mkdir, and the Close of an fd opened for writing.
  bool write_class() const noexcept;
  // True when `path` (or `path2`) lies under the folder `root`.
  bool under(std::string_view root) const noexcept;
  // The bytes of a Write, Pwrite or Writev, gathered.
  std::vector<std::uint8_t> bytes() const;
};

struct Decision {
  enum class Kind : std::uint8_t { Proceed, Fail, Short, KillBefore, KillAfter };
  Kind kind = Kind::Proceed;
  int error = 0;          // Fail: the errno the call returns with
  std::size_t bytes = 0;  // Short: the bytes actually written (less than asked)

  static Decision proceed() { return {}; }
  static Decision fail(int error) { return {Kind::Fail, error, 0}; }
  // Writes the first `bytes` bytes and reports that count (Write, Pwrite,
  // Writev, Sendfile); any other call proceeds.
  static Decision short_write(std::size_t bytes) { return {Kind::Short, 0, bytes}; }
  // Writes the first half of the bytes asked (rounded down; none of one byte).
  static Decision short_write_half() { return {Kind::Short, 0, kHalf}; }
  static constexpr std::size_t kHalf = ~std::size_t{0};
  static Decision kill_before() { return {Kind::KillBefore, 0, 0}; }
  static Decision kill_after() { return {Kind::KillAfter, 0, 0}; }
};

// What a call returned: `result` as libc gave it (-1 on failure) and errno.
struct Outcome {
  std::int64_t result = 0;
  int error = 0;
  bool injected = false;  // the failure or short count came from the decision
};

class Observer {
 public:
  virtual ~Observer() = default;
  virtual Decision before(const Call& call) = 0;
  virtual void after(const Call& call, const Outcome& outcome) { (void)call, (void)outcome; }
};

// Sets the observer (nullptr: none) and returns the one it replaces.
Observer* set_observer(Observer* observer) noexcept;

// Sets an observer for a scope and puts the previous one back.
class ScopedObserver {
 public:
  explicit ScopedObserver(Observer& observer) : m_previous(set_observer(&observer)) {}
  ScopedObserver(const ScopedObserver&) = delete;
  ScopedObserver& operator=(const ScopedObserver&) = delete;
  ~ScopedObserver() { set_observer(m_previous); }

 private:
  Observer* m_previous;
};

// True when the hooks are in this executable and see the calls (a check for
// a test that relies on them).
bool hooks_active() noexcept;

// Which calls a counter or an injector counts: write-class calls whose path
// lies under `root` (every write-class call when `root` is empty) and, when
// `label` is set, whose label is that one.
//
// Threads interleave (the witness writer works beside the caller), so "the
// k-th call" may be another call from one run to the next; "the k-th call
// with this label" is the same call each time the protocol runs the same way.
struct CallFilter {
  CallFilter() = default;
  explicit CallFilter(std::string root_folder, std::string only_label = {})
      : root(std::move(root_folder)), label(std::move(only_label)) {}
  std::string root;
  std::string label;
  bool matches(const Call& call) const;
  // "kind path" (a rename: "kind path -> path2"), the paths shown relative
  // to `root` ("fsync /vault/vault.db-wal"), and every run of 8 or more hex
  // digits (ids, hashes, random parts of names) shown as '*', so that the
  // same call of two runs has the same label.
  std::string label_of(const Call& call) const;
};

// Counts the matching calls and remembers their kinds and paths, in order
// (the counting run before a kill or fault run).
class CallCounter final : public Observer {
 public:
  explicit CallCounter(CallFilter filter) : m_filter(std::move(filter)) {}
  Decision before(const Call& call) override;
  std::size_t count() const;
  // The label (CallFilter::label_of) of each matching call, in order.
  std::vector<std::string> labels() const;

 private:
  CallFilter m_filter;
  mutable std::mutex m_mutex;
  std::vector<std::string> m_labels;
};

// Takes `decision` at the k-th matching call (k from 1), and at the `times`
// - 1 matching calls after it (times 0: every one from then on); every other
// call proceeds. fired() tells whether the k-th call was reached.
class KthCall final : public Observer {
 public:
  KthCall(CallFilter filter, std::size_t k, Decision decision, std::size_t times = 1)
      : m_filter(std::move(filter)), m_k(k), m_decision(decision), m_times(times) {}
  Decision before(const Call& call) override;
  bool fired() const { return m_fired.load(); }
  // The label of the k-th call, once fired.
  std::string label() const;

 private:
  CallFilter m_filter;
  std::size_t m_k;
  Decision m_decision;
  std::size_t m_times;
  std::mutex m_mutex;
  std::size_t m_seen = 0;
  std::atomic<bool> m_fired{false};
  std::string m_label;
};

// One recorded call with its result, for power-loss replay.
struct Event {
  CallKind kind = CallKind::Open;
  int fd = -1;
  std::string path;
  std::string path2;
  int flags = 0;
  std::int64_t offset = -1;
  std::size_t length = 0;
  std::vector<std::uint8_t> data;  // the bytes written (as many as were written)
  bool directory = false;
  std::int64_t result = 0;
  int error = 0;
};

// Records every matching call that was made (after it returned), with the
// bytes it wrote, in the order the calls returned. Failed calls are recorded
// too (result -1 and their errno). Every call proceeds unless `inner` (an
// observer that decides, e.g. a KthCall) says otherwise.
class Recorder final : public Observer {
 public:
  explicit Recorder(CallFilter filter, Observer* inner = nullptr)
      : m_filter(std::move(filter)), m_inner(inner) {}
  Decision before(const Call& call) override;
  void after(const Call& call, const Outcome& outcome) override;
  std::vector<Event> events() const;

 private:
  CallFilter m_filter;
  Observer* m_inner;
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

}  // namespace hv::reliability
