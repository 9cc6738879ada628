// export_fhir: the session builds the bundle (and logs the export), the user picks where to save
// it, and the file is written beside its final place, flushed and renamed over it, so a crash
// never leaves a truncated export where an earlier one was.

#include "core/export_command.hpp"

#include <hv/app/backup/runner.hpp>
#include <hv/app/session/summary.hpp>
#include <hv/store/fs_guard.hpp>

#include <span>

namespace hv::shell {

hv::Result<void, CommandOutcome> write_export_file(const std::filesystem::path& path,
                                                   std::string_view content) {
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()),
                                            content.size());
  if (!path.has_filename() || !store::write_file_atomic(folder, path, bytes))
    return hv::fail(answer_code("storage"));
  return {};
}

namespace {

// Activity, the session lock, and the session's export; the lock is released before any dialog.
hv::Result<app::FhirExport, CommandOutcome> run_export_fhir(AppState& state,
                                                            const hv::Uuid& patient) {
  state.touch_activity();
  SessionSlotGuard slot = state.lock_session_slot();
  if (!slot.session) return hv::fail(answer_code("locked"));
  app::Session* session = slot.session->vault_session();
  if (session == nullptr) return hv::fail(answer_code("internal"));
  auto exported = app::export_fhir(*session, patient);
  if (!exported) return hv::fail(answer_error(exported.error()));
  return std::move(*exported);
}

CommandOutcome export_fhir(CommandContext& ctx) {
  auto patient = ctx.args.required("patientId", read_uuid_arg);
  if (!patient) return CommandOutcome::message(std::move(patient).error());
  auto exported = run_export_fhir(ctx.state, *patient);
  if (!exported) return std::move(exported).error();
  const DialogAnswer chosen =
      ctx.app.dialogs().save_file(SaveFileRequest{"FHIR JSON", {"json"}, exported->file_name});
  if (!chosen) return answer(ExportResult{false, std::nullopt});
  const auto path = location_to_path(*chosen);
  if (!path) return answer_code("storage");
  if (auto written = write_export_file(*path, exported->json); !written)
    return std::move(written).error();
  std::optional<std::string> file_name;
  if (path->has_filename()) file_name = app::display_destination(path->filename().native());
  return answer(ExportResult{true, std::move(file_name)});
}

}  // namespace

void add_export_command_body(CommandBodies& bodies) {
  bodies.insert_or_assign("export_fhir", export_fhir);
}

}  // namespace hv::shell
