// export_fhir: the session builds the bundle (and logs the export), the user picks where to save
// it, and the file is written beside its final place, flushed and renamed over it, so a crash
// never leaves a truncated export where an earlier one was.

#include "export_command.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hv/app/backup/runner.hpp>
#include <hv/app/session/summary.hpp>

#include <cerrno>

#include "hv/base/durable_file.hpp"
#include "hv/shell/replace_file.hpp"

namespace hv::shell {
namespace {

// The export's mode for a new file: the bundle is not encrypted, so it is the owner's alone.
constexpr unsigned kNewExportMode = 0600;

// Writes `content` over an existing regular file in place: truncated to the new length after the
// write, then flushed. Used only when the folder refuses new files but the file itself may be
// written; unlike the rename, a crash in the middle can leave a damaged file.
bool write_in_place(const std::filesystem::path& path, std::string_view content) {
  auto fd = hv::open_file(path, O_WRONLY | O_NOFOLLOW);
  if (!fd) return false;
  struct stat st {};
  const bool ok =
      ::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode) && hv::write_all(fd->get(), content) &&
      ::ftruncate(fd->get(), static_cast<off_t>(content.size())) == 0 && hv::sync_file(fd->get());
  return fd->close() && ok;
}

}  // namespace

hv::Result<void, CommandOutcome> write_export_file(const std::filesystem::path& path,
                                                   std::string_view content) {
  if (!path.has_filename()) return hv::fail(answer_code(codes::kStorage));
  // A file that is replaced keeps its permissions; a new one gets the export's own mode. Only a
  // temporary file of this write, with a random name, is ever removed.
  struct stat st {};
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) return hv::fail(answer_code(codes::kStorage));
  const bool regular = exists && S_ISREG(st.st_mode);
  const unsigned mode = regular ? static_cast<unsigned>(st.st_mode & 0777) : kNewExportMode;
  auto replaced = replace_file(path, content, {{}, mode, true, "export.write"});
  if (replaced) return {};
  // A folder where no file may be created, holding a file that may be written: the file is
  // written in place. A link in the file's place is not followed.
  const int e = replaced.error().value();
  if (regular && (e == EACCES || e == EPERM) && write_in_place(path, content)) return {};
  return hv::fail(answer_code(codes::kStorage));
}

namespace {

// Activity, the session lock, and the session's export; the lock is released before any dialog.
hv::Result<app::FhirExport, CommandOutcome> run_export_fhir(AppState& state,
                                                            const hv::Uuid& patient) {
  state.touch_activity();
  SessionSlotGuard slot = state.lock_session_slot();
  if (!slot.session) return hv::fail(answer_code(codes::kLocked));
  app::Session* session = slot.session->vault_session();
  if (session == nullptr) return hv::fail(answer_code(codes::kInternal));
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
  if (!path) return answer_code(codes::kStorage);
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
