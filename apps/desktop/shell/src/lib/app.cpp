#include "app.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "callback_guard.hpp"
#include "hv/shell/embedded_assets.hpp"
#include "hv/shell/environment.hpp"
#include "hv/shell/folders.hpp"

namespace hv::shell {
namespace {

struct ContextJob {
  std::optional<AppContext> context;
  std::string reason;  // why there is no context
};

void* context_thread(void* data) noexcept {
  auto* job = static_cast<ContextJob*>(data);
  guard_c_callback(
      [job] {
        auto built =
            create_context(generated::embedded_assets(), generated::embedded_window_icon());
        if (built)
          job->context.emplace(std::move(*built));
        else
          job->reason = std::string(describe_context_error(built.error()));
      },
      [job] { job->reason = "an unexpected exception during construction"; });
  return nullptr;
}

}  // namespace

hv::Result<AppContext, int> build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    return hv::fail(kExitContextFailed);
  }
  pthread_setname_np(thread, "create-context");
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "%s\nreason: %s\n", kContextFailedMessage, job.reason.c_str());
    return hv::fail(kExitContextFailed);
  }
  return std::move(*job.context);
}

hv::Result<void, std::string> setup_app(Application& app) {
  HV_TRY(const DataFolders folders, resolve_data_folders(app.context().config.identifier));
  HV_TRY_VOID(create_private_dirs(folders.local));
  HV_TRY_VOID(create_private_dirs(folders.roaming));
  // The witness folder (folders.witness()) is created by the witness store on its first write.
  HV_TRY(AppWindow* const window, create_main_window(app));
  // Closing the main window ends the event loop (when one is running).
  g_signal_connect(window->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) noexcept {
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   nullptr);
  // Windows are created protected; the settings, once read, may switch protection off.
  set_content_protection(*window, true);
  return {};
}

void handle_app_exit(Application& /*app*/) {
  // Closing an open session and waiting for witness writes belong here once the application
  // state exists; with no state there is nothing to close.
}

int run_app(const StartHooks& hooks) {
  auto context = build_context_on_thread();
  if (!context) return context.error();

  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "Halvorium failed to start: cannot open the display\n");
    return kExitBuildFailed;
  }
  auto app = Application::build(std::move(*context), std::make_shared<UnknownCommandDispatcher>());
  if (!app) {
    std::fprintf(stderr, "Halvorium failed to start: %s\n", app.error().c_str());
    return kExitBuildFailed;
  }
  if (hooks.built) hooks.built(**app);
  if (auto setup = setup_app(**app); !setup) {
    std::fprintf(stderr, "Failed to setup app: %s\n", setup.error().c_str());
    return kExitSetupFailed;
  }
  gtk_main();
  handle_app_exit(**app);
  return 0;
}

void sanitize_environment_and_run() {
  EnvironmentFailure failure;
  if (!sanitize_environment(nullptr, &failure)) {
    std::fprintf(stderr, "cannot remove the environment variable %s: %s\n", failure.name.c_str(),
                 failure.error.c_str());
    std::exit(kExitContextFailed);
  }
  std::exit(run_app());
}

}  // namespace hv::shell
