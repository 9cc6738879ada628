/*
 * Turns a reply value into JSON text in one pass: to_json puts a writer over a local string, and
 * the value's type picks the write_value overload. Lists and optionals recurse into their
 * element's overload, while a page takes its element writer as an argument. The first failure goes
 * straight back to the caller, and the partly written text is dropped.
 */
#pragma once
// Template parts of the payload writers.

#include <type_traits>
#include <utility>

namespace hv::shell {

namespace payload_detail {
// Calls a writer that either returns nothing or a WriteResult.
template <class F, class... A>
WriteResult call(F&& f, A&&... args) {
  // The writer's return type is tested at compile time, so a void writer, which cannot fail,
  // counts as success and both sorts fit one loop.
  if constexpr (std::is_void_v<decltype(f(std::forward<A>(args)...))>) {
    f(std::forward<A>(args)...);
    return {};
  } else {
    return f(std::forward<A>(args)...);
  }
}
}  // namespace payload_detail

template <class T, class F>
WriteResult write_page(json::Writer& w, const app::Page<T>& page, F&& write_item) {
  w.begin_object();
  w.key("items");
  w.begin_array();
  // A failing item returns with the array and object still open, so the output is unusable after
  // an error.
  for (const T& item : page.items) HV_TRY_VOID(payload_detail::call(write_item, w, item));
  w.end_array();
  // The key is written even without a cursor: an empty last page with total 0 gives
  // {"items":[],"nextCursor":null,"total":0}.
  w.key("nextCursor");
  if (page.next_cursor)
    w.string_value(*page.next_cursor);
  else
    w.null_value();
  w.key("total");
  w.u64_value(page.total);
  w.end_object();
  return {};
}

// One writer per reply type; a list reply writes its elements in order.
WriteResult write_value(json::Writer& w, const AppInfo& v);
WriteResult write_value(json::Writer& w, const app::VaultStatus& v);
WriteResult write_value(json::Writer& w, const app::SessionInfo& v);
WriteResult write_value(json::Writer& w, const app::StaffMember& v);
WriteResult write_value(json::Writer& w, const app::RecoveryStatus& v);
WriteResult write_value(json::Writer& w, const app::Page<app::PatientListItem>& v);
WriteResult write_value(json::Writer& w, const app::Page<app::AuditEntryView>& v);
WriteResult write_value(json::Writer& w, const app::Chart& v);
WriteResult write_value(json::Writer& w, const app::EmergencyCard& v);
WriteResult write_value(json::Writer& w, const app::RecordView& v);
WriteResult write_value(json::Writer& w, const app::VersionView& v);
WriteResult write_value(json::Writer& w, const app::AuditVerification& v);
WriteResult write_value(json::Writer& w, const app::PatientSummary& v);
WriteResult write_value(json::Writer& w, const CodeCatalog& v);
WriteResult write_value(json::Writer& w, const app::BackupSettings& v);
WriteResult write_value(json::Writer& w, const app::BackupStatus& v);
WriteResult write_value(json::Writer& w, const app::BackupRunSummary& v);
WriteResult write_value(json::Writer& w, const app::DestinationAddResult& v);
WriteResult write_value(json::Writer& w, const app::BackupPreview& v);
WriteResult write_value(json::Writer& w, const ExportResult& v);
WriteResult write_value(json::Writer& w, const Settings& v);
WriteResult write_value(json::Writer& w, const SyncStatus& v);
WriteResult write_value(json::Writer& w, const std::string& v);  // a plain JSON string

// Overloads for types outside this namespace must be declared above this template, because
// argument-dependent lookup at instantiation would not search here for them.
template <class T>
WriteResult write_value(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const T& item : list) HV_TRY_VOID(write_value(w, item));
  w.end_array();
  return {};
}

// An empty optional succeeds as null; it is not a failure.
template <class T>
WriteResult write_value(json::Writer& w, const std::optional<T>& v) {
  if (!v) {
    w.null_value();
    return {};
  }
  return write_value(w, *v);
}

template <class T>
json::Result<std::string> to_json(const T& value) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  HV_TRY_VOID(write_value(w, value));
  return out;
}

}  // namespace hv::shell
