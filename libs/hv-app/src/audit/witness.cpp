/*
 * Keeps signed records of how far a vault's audit log was seen in a separate file, and checks them
 * to notice when an older copy of the vault was put back. A write goes from spawn_witness_write to
 * write_witness_file on a detached thread, which loads the file, edits its list of records and
 * saves it through the request's store. The check takes a file already loaded, sorts its records
 * into ones to remove and evidence of a rollback, and builds the alerts. Bookkeeping for readers
 * and writers is process-wide and never freed, because detached threads may outlive the calls that
 * started them.
 */
#include <hv/app/audit/verify.hpp>
#include <hv/app/audit/witness.hpp>
#include <hv/base/folders.hpp>
#include <hv/base/hex.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/transcript.hpp>
#include <hv/store/fs_guard.hpp>
#include <hv/store/repo.hpp>
#include "forms/backup_forms.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace hv::app {

namespace fs = std::filesystem;

// ---- Errors -------------------------------------------------------------------------------------

namespace {

// Covers the two failures that have no errno here: a load that ran out of time and a folder path
// that names something else. The errno values from reading the file travel in generic_category
// instead.
class WitnessErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "witness"; }
  std::string message(int code) const override {
    switch (static_cast<WitnessIoErrc>(code)) {
      case WitnessIoErrc::TimedOut:
        return "the witness didn't answer in time";
      case WitnessIoErrc::NotAFolder:
        return "the witness folder isn't a folder";
    }
    return "witness error";
  }
  // Lets callers compare with the standard conditions: a TimedOut code equals
  // std::errc::timed_out, and the other codes of this category, NotAFolder among them, equal
  // std::errc::io_error.
  std::error_condition default_error_condition(int code) const noexcept override {
    if (static_cast<WitnessIoErrc>(code) == WitnessIoErrc::TimedOut) {
      return std::errc::timed_out;
    }
    return std::errc::io_error;
  }
};

}  // namespace

// One object for the whole process, because error categories compare by address: with a second
// instance, equal codes would compare as different.
const std::error_category& witness_error_category() noexcept {
  static const WitnessErrorCategory category;
  return category;
}

std::error_code make_error_code(WitnessIoErrc e) noexcept {
  return {static_cast<int>(e), witness_error_category()};
}

// ---- Records and the file ---------------------------------------------------------------------

fs::path build_witness_file_path(const fs::path& folder, const WitnessKey& key) {
  // The first 16 genesis bytes become 32 hex digits, so vaults that share an id but differ in
  // those bytes get separate files. Changing this format would leave existing files unfound.
  const std::string name = domain::format_entity_id(key.vault_id) + "-" +
                           to_hex(std::span(key.genesis).first(16)) + ".json";
  return folder / name;
}

// Builds the message that a record's signature covers. sign_witness_record and valid_record both
// come through here, so the label, the fields and their order must stay as they are, or signatures
// already on disk stop verifying.
Hash32 hash_witness_record(const domain::VaultId& vault_id, const Hash32& genesis,
                           std::uint64_t seq, const Hash32& entry_hash, std::uint64_t at_ms,
                           const domain::StaffId& staff_id) {
  crypto::CanonicalWriter w(crypto::kLabelWitness);
  w.append_raw(vault_id.uuid.bytes)
      .append_raw(genesis)
      .append_u64(seq)
      .append_raw(entry_hash)
      .append_u64(at_ms)
      .append_raw(staff_id.uuid.bytes);
  return crypto::hash_bytes(w.view());
}

// Signs a hash of the raw field values, not the JSON text, so reordering the members of a stored
// record doesn't break its signature. The hashes and the signature are kept as hex, which
// valid_record turns back into bytes before it verifies.
StoredRecord sign_witness_record(const domain::VaultId& vault_id, const Hash32& genesis,
                                 std::uint64_t seq, const Hash32& entry_hash, std::uint64_t at_ms,
                                 const domain::StaffId& staff_id, const crypto::SigningKey& key) {
  const Hash32 hash = hash_witness_record(vault_id, genesis, seq, entry_hash, at_ms, staff_id);
  const crypto::Signature64 signature = crypto::sign_message(key, hash);
  return StoredRecord{vault_id, to_hex(genesis),  seq, to_hex(entry_hash), at_ms,
                      staff_id, to_hex(signature)};
}

json::Value serialize_witness_record(const StoredRecord& record) {
  return encode_witness_record(record);
}

hv::Result<json::Value, AppError> serialize_witness_record_checked(const StoredRecord& record) {
  // Running out of memory ends the process (hv/base/result.hpp): no error value for it here.
  return serialize_witness_record(record);
}

// Gives the records as raw JSON values, or nothing when the file is too large, doesn't decode, has
// another format or version, or holds too many records. Single records aren't validated here;
// check_rollback_witness passes each one to valid_record.
std::optional<std::vector<json::Value>> parse_witness_document(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxWitnessFileSize) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  auto document = decode_witness_document(text);
  if (!document) return std::nullopt;
  if (document->format != kWitnessFormat || document->version != kWitnessVersion) {
    return std::nullopt;
  }
  if (document->records.size() > kMaxWitnessRecords) return std::nullopt;
  return std::move(document->records);
}

// Equality that ignores the order of object members at every depth: {"a":1,"b":2} equals
// {"b":2,"a":1}. Array order still counts. Records are matched this way when they are removed,
// kept or recognised as already present.
bool same_witness_value(const json::Value& a, const json::Value& b) {
  const json::Object* oa = a.as_object();
  const json::Object* ob = b.as_object();
  if (oa == nullptr || ob == nullptr) {
    // At least one pointer is null here. Unequal pointers mean an object against something else;
    // equal ones mean that neither value is an object.
    if (oa != ob) return false;
    const json::Array* la = a.as_array();
    const json::Array* lb = b.as_array();
    if (la == nullptr || lb == nullptr) return a == b;
    // The four-iterator form compares lengths too, so [1,2] and [1,2,3] differ and neither list is
    // read past its end.
    return std::equal(la->begin(), la->end(), lb->begin(), lb->end(), same_witness_value);
  }
  if (oa->size() != ob->size()) return false;
  auto sorted = [](const json::Object& o) {
    std::vector<const json::Member*> out;
    for (const json::Member& m : o) out.push_back(&m);
    // Sorts pointers, so the objects stay untouched and no value is copied. Being stable, the sort
    // keeps members with the same key in document order, and repeated keys are compared pair by
    // pair.
    std::stable_sort(out.begin(), out.end(),
                     [](const json::Member* x, const json::Member* y) { return x->key < y->key; });
    return out;
  };
  const auto sa = sorted(*oa);
  const auto sb = sorted(*ob);
  for (std::size_t i = 0; i < sa.size(); ++i) {
    if (sa[i]->key != sb[i]->key || !same_witness_value(sa[i]->value, sb[i]->value)) return false;
  }
  return true;
}

// ---- The store over the witness folder
// -----------------------------------------------------------

namespace {

// The reading thread's work: the folder must be a folder (links followed)
// when it exists; a missing file is none; at most 65537 bytes are read.
WitnessLoad read_witness_bytes(const fs::path& folder, const fs::path& path) {
  struct stat st {};
  // A failed stat isn't reported here. The open below then decides, and a missing folder ends
  // there as ENOENT, which counts as no file.
  if (::stat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return hv::fail(make_error_code(WitnessIoErrc::NotAFolder));
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::vector<std::uint8_t>>();
    return hv::fail(std::error_code(errno, std::generic_category()));
  }
  // One byte beyond the limit: a file of exactly 65536 bytes passes the size test in
  // parse_witness_document, while a larger one arrives as 65537 bytes and is refused instead of
  // being parsed cut short.
  std::vector<std::uint8_t> bytes(kMaxWitnessFileSize + 1);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      const std::error_code error(errno, std::generic_category());
      ::close(fd);
      return hv::fail(error);
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

// The files with a reader whose caller gave up waiting (a blocked reader):
// such a reader is never joined by a second one. Readers that have not
// outlived their caller's wait do not count, so loads of one file at the
// same time (a background witness write and a sign-in) each get the file.
struct BusyReaders {
  std::mutex mutex;
  std::map<std::string, std::size_t> blocked;  // path -> readers given up on, still running
};
BusyReaders& busy_readers() {
  static BusyReaders* readers = new BusyReaders;  // outlives detached readers at exit
  return *readers;
}

// One reader's result, handed over once. Guarded by the BusyReaders mutex.
struct ReadSlot {
  std::condition_variable ready;
  std::optional<WitnessLoad> result;
  bool given_up = false;  // the caller's wait ran out before the result came
};

}  // namespace

// Runs the blocking file calls on a detached thread and waits at most timeout for them, since a
// read that hangs can't be cancelled from here. A result holding an empty optional means there is
// no file. While a reader that was given up on is still busy with the same file, calls return
// TimedOut at once, so stuck threads don't pile up.
WitnessLoad load_witness_file(const fs::path& folder, const WitnessKey& key,
                              std::chrono::milliseconds timeout) {
  const fs::path path = build_witness_file_path(folder, key);
  BusyReaders& busy = busy_readers();
  {
    std::lock_guard<std::mutex> lock(busy.mutex);
    if (busy.blocked.count(path.native()) != 0) {
      return hv::fail(make_error_code(WitnessIoErrc::TimedOut));
    }
  }
  // Shared by this call and the thread, so the slot lives until the slower of the two is done with
  // it.
  auto slot = std::make_shared<ReadSlot>();
  try {
    std::thread([slot, folder, path] {
      // The slow part runs before the mutex is taken; otherwise one stuck reader would block the
      // loads of other files too.
      WitnessLoad result = read_witness_bytes(folder, path);
      BusyReaders& b = busy_readers();
      std::lock_guard<std::mutex> lock(b.mutex);
      if (slot->given_up) {
        // The file is free again once its blocked reader is done.
        auto it = b.blocked.find(path.native());
        // Several loads of one file may each time out. With two of them the count is 2, and the
        // file opens to new loads only after both readers end.
        if (it != b.blocked.end() && --it->second == 0) b.blocked.erase(it);
      }
      slot->result.emplace(std::move(result));
      slot->ready.notify_all();
    }).detach();
  } catch (const std::exception&) {
    return hv::fail(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  std::unique_lock<std::mutex> lock(busy.mutex);
  // wait_for releases the mutex while it sleeps, which lets the reader store its result. The
  // predicate also covers a result that came before the wait began, and spurious wake-ups.
  if (!slot->ready.wait_for(lock, timeout, [&] { return slot->result.has_value(); })) {
    // Still under the mutex: either the reader has stored its result already and the wait
    // succeeds, or it will see given_up later and take back the count added here.
    slot->given_up = true;
    ++busy.blocked[path.native()];
    return hv::fail(make_error_code(WitnessIoErrc::TimedOut));
  }
  return std::move(*slot->result);
}

// Creates the folder if needed, one level deep and open to its owner alone, then replaces the file
// in one step. A missing parent folder is an error.
hv::Result<void, std::error_code> save_witness_file(const fs::path& folder, const WitnessKey& key,
                                                    std::span<const std::uint8_t> bytes) {
  if (::mkdir(folder.c_str(), 0700) == 0) {
    // A new folder lasts only once its parent is flushed too.
    if (const int e = hv::flush_folder_entries(folder.parent_path()); e != 0) {
      return hv::fail(std::error_code(e, std::generic_category()));
    }
  } else if (errno != EEXIST) {
    return hv::fail(std::error_code(errno, std::generic_category()));
  }
  // "<name>.json.tmp" beside the file: created afresh (a leftover one is
  // replaced, a planted link never followed), flushed, renamed over the
  // file, then the folder flushed.
  auto written = store::write_file_atomic(folder, build_witness_file_path(folder, key), bytes);
  if (!written) {
    // A failure that carries no I/O code must still come out as an error, so it becomes a general
    // io_error.
    const std::error_code io = written.error().io_error();
    return hv::fail(io ? io : std::make_error_code(std::errc::io_error));
  }
  return {};
}

// ---- Writes ------------------------------------------------------------------------------------

namespace {

// Counts the background writes that were accepted and haven't finished. The count caps new ones in
// spawn_witness_write and is what wait_for_witness_writes waits on.
struct InFlight {
  std::mutex mutex;
  // Signals that the count went down, not that a write was refused.
  std::condition_variable dropped;
  std::size_t count = 0;
};
InFlight& in_flight() {
  static InFlight* state = new InFlight;  // outlives detached writers at exit
  return *state;
}
// Held over a whole load, edit and save, so two writes in this process can't start from the same
// old list and lose one of the new records. One lock serves all witness files.
std::mutex& witness_file_lock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

// Gives a record's seq for ranking, or 0 when the value isn't an object or has no unsigned seq.
// Values reach this unchecked from the file, and 0 puts the odd ones first in line to be dropped
// within their group.
std::uint64_t seq_member(const json::Value& value) {
  const json::Object* o = value.as_object();
  if (o == nullptr) return 0;
  const json::Value* seq = json::object_find(*o, "seq");
  if (seq == nullptr) return 0;
  const json::Number* n = seq->as_number();
  if (n == nullptr || n->kind != json::Number::Kind::Unsigned) return 0;
  return n->u;
}

bool contains(std::span<const json::Value> list, const json::Value& value) {
  return std::any_of(list.begin(), list.end(),
                     [&](const json::Value& v) { return same_witness_value(v, value); });
}

}  // namespace

// Picks the record to give up when the list is over its limit: the smallest pair of (listed in
// keep, seq). As false sorts before true, records in keep go last and low seqs go first. With seq
// 5 in keep and 9 and 7 not, the pairs are (true,5), (false,9), (false,7), and index 2 is picked.
// On a tie the earlier index wins. The newest record is never picked, so the result is empty when
// nothing else is there.
std::optional<std::size_t> pick_witness_record_to_drop(std::span<const json::Value> values,
                                                       const json::Value& newest,
                                                       std::span<const json::Value> keep) {
  std::optional<std::size_t> pick;
  std::pair<bool, std::uint64_t> best{};
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (same_witness_value(values[i], newest)) continue;
    const std::pair<bool, std::uint64_t> key{contains(keep, values[i]), seq_member(values[i])};
    if (!pick || key < best) {
      pick = i;
      best = key;
    }
  }
  return pick;
}

// Brings the file up to date with one new record. No failure is reported to the caller.
void write_witness_file(const WitnessWriteRequest& request) {
  std::lock_guard<std::mutex> file_lock(witness_file_lock());
  auto genesis = parse_hex_32(request.record.genesis);
  if (!genesis || !request.store) return;
  const WitnessKey key{*genesis, request.record.vault_id.uuid};
  auto loaded = request.store->load(key);
  if (!loaded) return;  // the file is left as it is
  std::vector<json::Value> values;
  if (*loaded) {
    // A missing or damaged file leaves the list empty, so a damaged one is replaced by a document
    // that holds just the new record.
    if (auto parsed = parse_witness_document(**loaded)) values = std::move(*parsed);
  }
  // Removal comes before the new record is added, so a new record that also appears in remove is
  // still written.
  std::erase_if(values, [&](const json::Value& v) { return contains(request.remove, v); });
  const json::Value newest = serialize_witness_record(request.record);
  if (!contains(values, newest)) values.push_back(newest);
  // Each pass drops one record and ranks the rest afresh. The break covers a list with nothing but
  // copies of the new record, where there is nothing to pick.
  while (values.size() > kMaxWitnessRecords) {
    const auto drop = pick_witness_record_to_drop(values, newest, request.keep);
    if (!drop) break;
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(*drop));
  }
  const std::string document = encode_witness_document(
      WitnessDocument{std::string(kWitnessFormat), kWitnessVersion, std::move(values)});
  const auto bytes =
      std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size());
  (void)request.store->save(key, bytes);  // a failed save leaves the old file
}

// Starts the write on a detached thread and returns at once. At the limit of writes in flight the
// request is discarded without notice, so a slow folder can't pile up threads.
void spawn_witness_write(std::shared_ptr<const WitnessStore> store, StoredRecord record,
                         std::vector<json::Value> remove, std::vector<json::Value> keep) {
  InFlight& state = in_flight();
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.count >= kMaxWitnessWritesInFlight) return;  // dropped
    // Counted before the thread starts, so that a wait begun right after this call returns already
    // sees the write.
    ++state.count;
  }
  // Runs at the end of the thread or when none could be started, so an accepted request lowers the
  // count once. It captures nothing and fetches the state anew, so the thread keeps no reference
  // to this call's locals.
  auto finished = [] {
    InFlight& s = in_flight();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      --s.count;
    }
    s.dropped.notify_all();
  };
  try {
    auto request = std::make_shared<WitnessWriteRequest>(WitnessWriteRequest{
        std::move(store), std::move(record), std::move(remove), std::move(keep)});
    std::thread([request, finished] {
      try {
        write_witness_file(*request);
      } catch (...) {
        // out of memory in a background write: the file stays as it was
      }
      finished();
    }).detach();
  } catch (const std::exception&) {
    finished();  // no thread ran: the request is dropped and not counted
  }
}

// Returns when no write is in flight or the time is up, without saying which. The deadline is set
// before the mutex is taken, so waiting for the lock counts against it.
void wait_for_witness_writes(std::chrono::nanoseconds timeout) {
  InFlight& state = in_flight();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock<std::mutex> lock(state.mutex);
  state.dropped.wait_until(lock, deadline, [&] { return state.count == 0; });
}

std::size_t witness_writes_in_flight() {
  InFlight& state = in_flight();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.count;
}

// ---- The check at unlock
// -------------------------------------------------------------------------

std::string lookup_staff_display_name(const StaffRegistry& registry, const domain::StaffId& id) {
  const auto it = registry.find(id);
  return it == registry.end() ? std::string("?") : it->second.profile.display_name;
}

std::string format_alert_time(std::int64_t ms) {
  constexpr std::int64_t kLatest = 253'402'207'200'000;  // 9999-12-30 22:00:00 UTC
  // A negative value can come from signed_ms. Both ends of the range give a phrase that still fits
  // the alert sentences.
  if (ms < 0 || ms > kLatest) return "an unknown time";
  // The division drops the milliseconds and the format shows no seconds: 90'000 gives 1970-01-01
  // 00:01 UTC.
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  if (::gmtime_r(&secs, &tm) == nullptr) return "an unknown time";
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", &tm);
  return std::string(buf, n);
}

namespace {

// A record that decodes, carries well-formed hashes and signature, belongs
// to this vault, was seen by a member not removed before it, and whose
// signature verifies under that member's key.
std::optional<StoredRecord> valid_record(const json::Value& value, const WitnessFacts& facts) {
  auto record = witness_record_from_json(value);
  if (!record) return std::nullopt;
  const auto genesis = parse_hex_32(record->genesis);
  const auto entry_hash = parse_hex_32(record->entry_hash);
  const auto signature = parse_hex_64(record->signature);
  if (!genesis || !entry_hash || !signature) return std::nullopt;
  if (record->vault_id != facts.vault_id || *genesis != facts.genesis) return std::nullopt;
  const auto it = facts.staff_registry.find(record->staff_id);
  if (it == facts.staff_registry.end()) return std::nullopt;
  // With removed_at 40, a record at seq 39 still counts and one at 40 doesn't.
  if (it->second.removed_at && record->seq >= *it->second.removed_at) return std::nullopt;
  // Hashed anew from the record's own fields, so a changed seq, entry hash, time or member makes
  // the signature fail.
  const Hash32 hash = hash_witness_record(record->vault_id, *genesis, record->seq, *entry_hash,
                                          record->at_ms, record->staff_id);
  if (!crypto::verify_signature(it->second.signing_key, hash, *signature)) return std::nullopt;
  return std::move(*record);
}

// Both seq and hash must match: acknowledging one entry doesn't cover a different entry at the
// same position.
bool acknowledged(const WitnessFacts& facts, std::uint64_t seq, const Hash32& entry_hash) {
  for (const ReplayedAcknowledgement& ack : facts.acknowledgements) {
    for (const AcknowledgedPosition& p : ack.records) {
      if (p.seq == seq && p.entry_hash == entry_hash) return true;
    }
  }
  return false;
}

// Times too large for int64 become -1, which format_alert_time words as an unknown time instead of
// showing a wrapped date.
std::int64_t signed_ms(std::uint64_t ms) {
  return ms > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(ms);
}

}  // namespace

// Sorts the loaded records and words the alerts, but leaves the witness file alone; what to remove
// goes back in the WitnessCheck. The acknowledgement alert is settled first, because it is due
// even on the early returns below. A missing file raises no alert of its own.
WitnessCheck check_rollback_witness(const WitnessLoad& loaded, const WitnessFacts& facts,
                                    store::VaultDb& db) {
  WitnessCheck check;
  // The latest acknowledgement of a rollback since the member's last sign-out.
  const ReplayedAcknowledgement* latest = nullptr;
  for (const ReplayedAcknowledgement& ack : facts.acknowledgements) {
    // With checkpoint_seq 50, an acknowledgement at 50 is passed over and one at 51 counts.
    if (ack.from_restore || ack.seq <= facts.checkpoint_seq) continue;
    if (latest == nullptr || ack.seq >= latest->seq) latest = &ack;
  }
  if (latest != nullptr) {
    check.acknowledgement_alert = IntegrityAlert{
        std::string(witness_alert::kAcknowledged),
        "Acknowledged by " + lookup_staff_display_name(facts.staff_registry, latest->by) + " on " +
            format_alert_time(signed_ms(latest->at_ms)) + "."};
  }
  // No file, an unreadable one, a damaged one.
  if (loaded && !*loaded) return check;
  if (!loaded) {
    check.alerts.push_back({std::string(witness_alert::kUnavailable),
                            "The rollback witness couldn't be read, so restoring an old copy of "
                            "the vault can't be detected right now."});
    return check;
  }
  auto values = parse_witness_document(**loaded);
  if (!values) {
    check.alerts.push_back(
        {std::string(witness_alert::kInvalid),
         "The rollback witness file is damaged or isn't a witness file; it is replaced."});
    return check;
  }
  // Each record: an invalid one is set aside (once the log verifies); one whose entry the log
  // holds, or that was acknowledged, is dropped; any other is evidence of a rollback.
  store::VaultRepo repo(db);
  std::size_t invalid = 0;
  for (json::Value& value : *values) {
    auto record = valid_record(value, facts);
    if (!record) {
      ++invalid;
      if (facts.log_verified) check.records_to_remove.push_back(std::move(value));
      continue;
    }
    // valid_record has parsed this same text already, so a value is present.
    const Hash32 entry_hash = *parse_hex_32(record->entry_hash);
    const bool is_acknowledged = acknowledged(facts, record->seq, entry_hash);
    auto entry = repo.select_audit_entry_by_seq(record->seq);
    // The record counts as held only when the log gives the same hash at that seq. A missing entry
    // and a failed lookup both fall through to the branches below.
    if (entry && *entry && (*entry)->entry_hash == entry_hash) {
      check.records_to_remove.push_back(std::move(value));
    } else if (is_acknowledged) {
      check.records_to_remove.push_back(std::move(value));
    } else {
      check.rollback_evidence.push_back(std::move(*record));
    }
  }
  // The alerts.
  if (invalid > 0) {
    check.alerts.push_back(
        {std::string(witness_alert::kInvalid),
         std::to_string(invalid) +
             " rollback witness record(s) aren't valid (forged, damaged or from another vault) "
             "and " +
             (facts.log_verified ? "were set aside"
                                 : "are kept until the audit log verifies again") +
             "."});
  }
  if (!check.rollback_evidence.empty()) {
    const StoredRecord* top = &check.rollback_evidence.front();
    for (const StoredRecord& r : check.rollback_evidence) {
      if (r.seq >= top->seq) top = &r;
    }
    // An empty log counts as ending at entry 0. With evidence at seq 120 and a head of 100, the
    // alert says that this copy ends at 100; with evidence at seq 80, the log reaches that far, so
    // the alert speaks of a different entry.
    const std::uint64_t head = facts.last_seq.value_or(0);
    std::string detail = lookup_staff_display_name(facts.staff_registry, top->staff_id) +
                         " saw entry " + std::to_string(top->seq) + " of this vault's log on " +
                         format_alert_time(signed_ms(top->at_ms));
    if (top->seq > head) {
      detail += ", but this copy ends at entry " + std::to_string(head) + ".";
    } else {
      detail += ", and this copy holds a different entry there.";
    }
    check.alerts.push_back({std::string(witness_alert::kRolledBack), std::move(detail)});
  }
  return check;
}

}  // namespace hv::app
