// The test build of the desktop program, for the end-to-end tests: the same shell, asset scheme,
// content security policy and dispatcher as `halvorium`, plus what only tests may have.
//
//   halvorium-e2e --automation
//
// With --automation, WebKitWebDriver drives the main window (the driver's inspector variable is
// kept while every other web-view variable is removed, as in the shipped program), and every page
// records its policy violations and script errors in window.__HV_E2E__ before its own scripts run.
// HV_E2E_CALL_LOG names a file that receives the commands the page calls (see allow_automation).
// HV_E2E_RECORD_LOG names a file that receives every violation and error the pages recorded, one
// per line ("violation ..." or "error ..."), across reloads of the page.
// HV_E2E_DIALOGS names a file of scripted answers to the folder and save dialogs, taken one line
// per dialog from the top: "cancel", "path <path>" or "url <file URL>" (FileScriptedDialogs).
// HV_E2E_REFUSE_ADD_RECORD names a file holding a number N: while it exists, the N-th add_record
// from then on is refused as the back end refuses a value outside the plausible range (the calls
// before it are counted down in the file, and the file is removed when it refuses).
// HV_E2E_UPDATE_SITE, HV_E2E_UPDATE_KEY and HV_E2E_UPDATE_CA point the updater at a loopback
// release site: its base URL, its public key and its CA file (see update_site() in app.cpp).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include <hv/app/core/error.hpp>

#include "hv/shell/environment.hpp"
#include "hv/shell/gtk/app.hpp"

namespace {

constexpr const char* kRecorder = R"JS((() => {
  const record = { violations: [], errors: [] };
  Object.defineProperty(window, "__HV_E2E__", { value: record });
  // Each entry also goes to the record file (HV_E2E_RECORD_LOG), which outlives page reloads.
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers ? handlers.hvE2eRecord : undefined;
  const keep = (kind, text) => {
    record[kind].push(text);
    if (channel) channel.postMessage((kind === "violations" ? "violation " : "error ") + text).catch(() => {});
  };
  document.addEventListener("securitypolicyviolation",
    (e) => keep("violations", e.violatedDirective + " " + (e.blockedURI || "inline")), true);
  window.addEventListener("error", (e) => {
    const t = e.target;
    keep("errors", e.message ? "error: " + e.message : "failed to load " + ((t && (t.src || t.href)) || "a resource"));
  }, true);
  window.addEventListener("unhandledrejection", (e) => keep("errors", "unhandled rejection: " + String(e.reason)));
})();)JS";

constexpr const char* kInspectorVariable = "WEBKIT_INSPECTOR_SERVER";

// Counts one add_record down in the refusal file; true when this call is the one to refuse.
bool take_refusal(const std::string& file) {
  static std::mutex mutex;
  const std::lock_guard<std::mutex> lock(mutex);
  long left = 0;
  {
    std::ifstream in(file);
    if (!(in >> left)) return false;
  }
  if (left <= 1) {
    std::remove(file.c_str());
    return left == 1;
  }
  std::ofstream(file, std::ios::trunc) << (left - 1) << '\n';
  return false;
}

void refuse_add_record_on_cue(hv::shell::CommandBodies& bodies) {
  const char* file = std::getenv("HV_E2E_REFUSE_ADD_RECORD");
  const auto body = bodies.find("add_record");
  if (file == nullptr || *file == '\0' || body == bodies.end()) return;
  body->second = [real = std::move(body->second),
                  file = std::string(file)](hv::shell::CommandContext& ctx) {
    if (take_refusal(file))
      return hv::shell::answer_error(
          hv::app::AppError::invalid("value", "outside the plausible range"));
    return real(ctx);
  };
}

}  // namespace

int main(int argc, char** argv) {
  bool automation = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      automation = true;
    } else {
      std::fprintf(stderr, "usage: halvorium-e2e [--automation]\n");
      return 2;
    }
  }
  const char* inspector = std::getenv(kInspectorVariable);
  const std::string kept = automation && inspector != nullptr ? inspector : "";
  hv::shell::EnvironmentFailure failure;
  if (!hv::shell::sanitize_environment(nullptr, &failure)) {
    std::fprintf(stderr, "cannot remove the environment variable %s: %s\n", failure.name.c_str(),
                 failure.error.c_str());
    return hv::shell::kExitContextFailed;
  }
  if (!kept.empty()) ::setenv(kInspectorVariable, kept.c_str(), 1);

  hv::shell::StartHooks hooks;
  hooks.commands = refuse_add_record_on_cue;
  if (automation)
    hooks.built = [](hv::shell::Application& app) {
      const char* log = std::getenv("HV_E2E_CALL_LOG");
      const char* record = std::getenv("HV_E2E_RECORD_LOG");
      app.allow_automation(kRecorder, log != nullptr ? log : "", record != nullptr ? record : "");
    };
  hv::shell::leave_process(hv::shell::run_app(hooks));
}
