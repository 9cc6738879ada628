// Starts the real window on the embedded interface (run under a virtual X server), records policy
// violations and script errors in the page, checks that the fonts are in use, probes the policy,
// the navigation guard and the bridge, and writes a screenshot of the screen.
//
//   hv-shell-window-test <screenshot.png>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app.hpp"
#include "window.hpp"

namespace {

using namespace hv::shell;

int g_failures = 0;

void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

void wait_ms(unsigned ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      ms,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

struct EvalState {
  GMainLoop* loop;
  std::string result;
};

// Evaluates `script` in the page and answers its value as text (JSON for non-texts).
std::string eval(WebKitWebView* view, const std::string& script) {
  EvalState state{g_main_loop_new(nullptr, FALSE), {}};
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<EvalState*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value == nullptr) {
          s->result = std::string("<error: ") + (error ? error->message : "?") + ">";
          if (error) g_error_free(error);
        } else {
          char* text =
              jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
          s->result = text ? text : "";
          g_free(text);
          g_object_unref(value);
        }
        g_main_loop_quit(s->loop);
      },
      &state);
  g_main_loop_run(state.loop);
  g_main_loop_unref(state.loop);
  return state.result;
}

// Waits until `expression` is true in the page, at most `timeout_ms`.
bool wait_for(WebKitWebView* view, const std::string& expression, unsigned timeout_ms) {
  for (unsigned waited = 0; waited < timeout_ms; waited += 100) {
    if (eval(view, "String(!!(" + expression + "))") == "true") return true;
    wait_ms(100);
  }
  return false;
}

bool g_loaded = false;

void reload_and_wait(WebKitWebView* view) {
  g_loaded = false;
  webkit_web_view_reload(view);
  for (int i = 0; i < 300 && !g_loaded; ++i) wait_ms(50);
}

constexpr const char* kRecorder = R"JS((() => {
  const record = { violations: [], errors: [], console: [] };
  record.frozenAtStart = Object.isFrozen(Object.prototype);
  record.bridgeAtStart = typeof window.__HALVORIUM__ === "object" && Object.isFrozen(window.__HALVORIUM__);
  Object.defineProperty(window, "__HV_TEST__", { value: record });
  document.addEventListener("securitypolicyviolation",
    (e) => record.violations.push(e.violatedDirective + " " + e.blockedURI), true);
  window.addEventListener("error", (e) => {
    const t = e.target;
    record.errors.push(e.message ? "error: " + e.message : "failed to load " + ((t && (t.src || t.href)) || "a resource"));
  }, true);
  window.addEventListener("unhandledrejection", (e) => record.errors.push("unhandled rejection: " + String(e.reason)));
  const original = console.error.bind(console);
  Object.defineProperty(console, "error", { value: (...args) => { record.console.push(args.map(String).join(" ")); original(...args); } });
})();)JS";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hv-shell-window-test <screenshot.png>\n");
    return 2;
  }
  const std::string screenshot = argv[1];
  auto context = build_context_on_thread();
  if (!context) return context.error();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display; run under xvfb-run\n");
    return 1;
  }
  auto app = Application::build(std::move(*context), nullptr);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  auto main_window = create_main_window(**app);
  if (!main_window) {
    std::fprintf(stderr, "%s\n", main_window.error().c_str());
    return 1;
  }
  WebKitWebView* view = (*main_window)->view;
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                     if (e == WEBKIT_LOAD_FINISHED) g_loaded = true;
                   }),
                   nullptr);

  // The recorder must run before the page's own scripts: add it, then load the page again.
  WebKitUserScript* recorder =
      webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
  webkit_user_script_unref(recorder);
  for (int i = 0; i < 300 && !g_loaded; ++i) wait_ms(50);
  reload_and_wait(view);
  check(g_loaded, "the page loaded");

  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW((*main_window)->window), &width, &height);
  check(width == kInnerWidth && height == kInnerHeight,
        "window size " + std::to_string(width) + "x" + std::to_string(height));
  check(std::string(gtk_window_get_title(GTK_WINDOW((*main_window)->window))) == "Halvorium",
        "title");
  check(eval(view, "location.href") == "halvorium://localhost/index.html",
        "start page " + eval(view, "location.href"));

  const bool drawn = wait_for(
      view,
      "document.getElementById('root') && document.getElementById('root').childElementCount > 0",
      20000);
  check(drawn, "the interface rendered into #root");
  const bool fonts = wait_for(view,
                              "document.fonts.status === 'loaded' && [...document.fonts].some((f) "
                              "=> f.status === 'loaded')",
                              20000);
  wait_ms(1500);  // let the interface settle on its first screen
  std::printf("fonts in use: %s\n",
              eval(view,
                   "JSON.stringify([...document.fonts].filter((f) => f.status === "
                   "'loaded').map((f) => f.family + ' ' + f.weight))")
                  .c_str());
  check(fonts, "web fonts loaded from the embedded assets");
  check(eval(view, "String(__HV_TEST__.frozenAtStart)") == "true",
        "Object.prototype frozen before page scripts");
  check(eval(view, "String(__HV_TEST__.bridgeAtStart)") == "true",
        "frozen bridge defined before page scripts");
  std::printf("page text: %s\n",
              eval(view, "document.body.innerText.replace(/\\s+/g, ' ').slice(0, 300)").c_str());
  const std::string console = eval(view, "JSON.stringify(__HV_TEST__.console)");
  std::printf("console errors: %s\n", console.c_str());
  check(eval(view, "JSON.stringify(__HV_TEST__.violations)") == "[]",
        "no policy violations: " + eval(view, "JSON.stringify(__HV_TEST__.violations)"));
  check(eval(view, "JSON.stringify(__HV_TEST__.errors)") == "[]",
        "no script or load errors: " + eval(view, "JSON.stringify(__HV_TEST__.errors)"));

  // Screenshot of the whole virtual screen, before any probe changes the page.
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  const std::string command = "import -window root " + screenshot;
  const bool shot =
      g_spawn_command_line_sync(command.c_str(), &out, &err, &status, nullptr) && status == 0;
  check(shot,
        "screenshot written to " + screenshot + (err && *err ? std::string(" (") + err + ")" : ""));
  g_free(out);
  g_free(err);

  // The policy is in force: an inserted inline script is refused and reported.
  eval(view,
       "(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = "
       "1'; document.head.append(s); return ''; })()");
  wait_ms(300);
  check(eval(view, "String(window.__inline)") == "undefined",
        "inline script refused by the policy");
  check(eval(view, "String(__HV_TEST__.violations.length)") == "1",
        "the refusal was reported as a violation");

  // The bridge: allowed names reach the dispatcher (no bodies yet), others are refused.
  eval(view,
       "window.__answers = {}; for (const c of ['vault_status', 'vault_status_x']) "
       "window.__HALVORIUM__.invoke(c).then((v) => window.__answers[c] = 'ok ' + "
       "JSON.stringify(v), (e) => window.__answers[c] = e); ''");
  wait_for(view, "Object.keys(window.__answers).length === 2", 5000);
  check(eval(view, "window.__answers.vault_status") == "Command vault_status not found",
        "allowed command: " + eval(view, "window.__answers.vault_status"));
  check(
      eval(view, "window.__answers.vault_status_x") == "Command vault_status_x not allowed by ACL",
      "unknown command refused");

  // Navigation away from the application's origin is cancelled; new windows are not opened.
  eval(view, "location.href = 'https://example.com/'; ''");
  wait_ms(800);
  check(eval(view, "location.origin + location.pathname") == "halvorium://localhost/index.html",
        "external navigation cancelled");
  check(eval(view, "String(window.open('halvorium://localhost/index.html'))") == "null",
        "window.open opens nothing");

  // Downloads are cancelled before they start; a response the view cannot show is not shown.
  static int started = 0;
  static int failed = 0;
  g_signal_connect((*app)->web_context(), "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* d, gpointer) {
                     ++started;
                     g_signal_connect(
                         d, "failed",
                         G_CALLBACK(+[](WebKitDownload*, GError*, gpointer) { ++failed; }),
                         nullptr);
                   }),
                   nullptr);
  eval(view,
       "(() => { const a = document.createElement('a'); a.href = '/index.html'; a.download = "
       "'page.html'; document.body.append(a); a.click(); a.remove(); return ''; })()");
  wait_ms(800);
  check(started == failed, "downloads cancelled (" + std::to_string(started) + " started, " +
                               std::to_string(failed) + " cancelled)");
  std::string font;
  for (const AssetEntry& entry : (*app)->context().assets.list_assets())
    if (entry.key.size() > 6 && entry.key.substr(entry.key.size() - 6) == ".woff2")
      font = entry.key;
  if (!font.empty()) {
    eval(view, "location.href = " + std::string("'") + font + "'; ''");
    wait_ms(800);
    check(eval(view, "location.pathname") == "/index.html",
          "a font opened as a page is not shown or saved");
  }
  check(started == failed, "still no download");

  // The same page in a window with another label may call nothing.
  auto other = (*app)->create_window("other");
  check(static_cast<bool>(other), "second window created");
  if (other) {
    WebKitWebView* other_view = (*other)->view;
    wait_for(other_view, "window.__HALVORIUM__", 10000);
    eval(other_view,
         "window.__answer = null; window.__HALVORIUM__.invoke('vault_status').catch((e) => "
         "window.__answer = e); ''");
    wait_for(other_view, "window.__answer", 5000);
    check(eval(other_view, "String(window.__answer)") == "Command vault_status not allowed by ACL",
          "calls from another window refused");
  }

  // A frame of the page's own origin gets a frozen prototype of its own.
  check(eval(view,
             "(() => { const f = document.createElement('iframe'); document.body.append(f); const "
             "r = Object.isFrozen(f.contentWindow.Object.prototype); f.remove(); return String(r); "
             "})()") == "true",
        "Object.prototype frozen in a blank frame");

  // The window keeps its minimum inner size.
  gtk_window_resize(GTK_WINDOW((*main_window)->window), 600, 400);
  wait_ms(500);
  gtk_window_get_size(GTK_WINDOW((*main_window)->window), &width, &height);
  check(width >= kMinInnerWidth && height >= kMinInnerHeight,
        "minimum size kept: " + std::to_string(width) + "x" + std::to_string(height));

  // Another thread asks the main loop to reload the page of `main`.
  g_loaded = false;
  eval(view, "window.__before_reload = 1; ''");
  std::thread([&app] { run_on_main_thread([&app] { reload_main_window(**app); }); }).join();
  for (int i = 0; i < 200 && !g_loaded; ++i) wait_ms(50);
  check(g_loaded && eval(view, "String(window.__before_reload)") == "undefined",
        "reload requested from another thread");

  std::printf("%s: %d failure(s)\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
  return g_failures == 0 ? 0 : 1;
}
