// Starts the real window on the embedded interface (run under a virtual X server), records policy
// violations and script errors in the page, checks that the fonts are in use, probes the policy,
// the navigation guard and the bridge, and writes a screenshot of the screen.
//
//   hv-shell-window-test <screenshot.png>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "hv/shell/gtk/app.hpp"
#include "hv/shell/gtk/dialogs_gtk.hpp"
#include "hv/shell/gtk/window.hpp"

namespace {

using namespace hv::shell;

// Failed checks so far. It is touched only by check(), which runs on the main thread, and it
// decides the exit status at the end of main.
int g_failures = 0;

// A failed check is counted and the run goes on, so one run shows every failure. Code that cannot
// continue without the checked value has to test it again itself, as main does after looking up
// the main window. The text is built before the call, so an eval inside it runs even when the
// check passes.
void check(bool ok, const std::string& what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
  if (!ok) ++g_failures;
}

// Runs a nested main loop for the given time instead of sleeping: load events, script results and
// queued jobs are delivered by that loop, and a sleeping main thread would hold all of them back.
// Call it on the main thread only.
void wait_ms(unsigned ms) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_timeout_add(
      ms,
      [](gpointer l) {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        // The timer must fire once; a second call would use the loop after it was released below.
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

// Lives on the stack of eval and is written by its callback. That holds because eval leaves its
// nested loop only after the callback has stored the result and quit it.
struct EvalState {
  GMainLoop* loop;
  std::string result;
};

// Evaluates `script` in the page and answers its value as text (JSON for non-texts).
std::string eval(WebKitWebView* view, const std::string& script) {
  // The nested loop turns the asynchronous call into a synchronous one. There is no time limit
  // here: eval returns when the engine has called back.
  EvalState state{g_main_loop_new(nullptr, FALSE), {}};
  // A length of -1 means the script ends at its NUL character. With no world name the script runs
  // in the page's own world, so it sees the globals that the page, the recorder and earlier probes
  // have set.
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<EvalState*>(data);
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        // No value means that the script failed. The message comes back as text such as "<error:
        // ...>", which equals none of the expected answers, so the calling check fails and can
        // show the reason.
        if (value == nullptr) {
          s->result = std::string("<error: ") + (error ? error->message : "?") + ">";
          if (error) g_error_free(error);
        } else {
          // A value without a JSON form can give no text at all and then becomes an empty string.
          // Callers that expect undefined therefore wrap the expression in String(...), which
          // yields the readable text "undefined".
          char* text =
              jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
          s->result = text ? text : "";
          // Both the text and the value belong to this callback and are released here; g_free
          // accepts a null text.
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
  // Only the pauses count towards the limit, not the time the evaluations take, so the real wait
  // can be longer. With 20000 there are at most 200 tries; with 0 the expression is not evaluated
  // at all and the answer is false.
  for (unsigned waited = 0; waited < timeout_ms; waited += 100) {
    // The double negation reduces any value to true or false: undefined gives "false", a text like
    // "loaded 1" gives "true". A script error gives an error text instead and counts as not yet
    // true.
    if (eval(view, "String(!!(" + expression + "))") == "true") return true;
    wait_ms(100);
  }
  return false;
}

// The file chooser the main loop shows, once it is there (at most `timeout_ms`).
GtkFileChooser* wait_for_chooser(unsigned timeout_ms) {
  // The dialog appears only once the main loop has handled the worker's request, so this polls and
  // lets the loop run between the looks. A chooser that exists but is not visible is passed over.
  for (unsigned waited = 0; waited < timeout_ms; waited += 50) {
    GList* windows = gtk_window_list_toplevels();
    GtkFileChooser* found = nullptr;
    for (GList* w = windows; w != nullptr && found == nullptr; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = GTK_FILE_CHOOSER(w->data);
    // Frees the list alone, not the windows in it. The chooser handed back is likewise borrowed,
    // so callers must not release it.
    g_list_free(windows);
    if (found != nullptr) return found;
    wait_ms(50);
  }
  return nullptr;
}

// Waits on the main loop for a dialog answer that a worker thread receives.
DialogAnswer wait_answer(std::future<DialogAnswer>& answer) {
  // Polls the future without blocking, 200 times with 50 ms between, about 10 s. A plain get() on
  // this thread would stop the main loop, which the worker needs for its dialog to be shown and
  // answered.
  for (int i = 0; i < 200; ++i) {
    if (answer.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
      return answer.get();
    wait_ms(50);
  }
  // The timeout answer holds a value on purpose: a cancelled dialog answers without one, so a
  // missing answer cannot pass for a cancel, and its text shows up in the failed check.
  return DialogLocation{DialogLocation::Kind::Path, "<no answer after 10 s>"};
}

// Set by the load-changed handler that main connects to the main view. It must be cleared before a
// load is started, otherwise the end of an earlier load is taken for the new one.
bool g_loaded = false;

// Clears the flag first, then waits at most 300 times 50 ms, 15 s. It does not report a timeout;
// the caller has to look at g_loaded.
void reload_and_wait(WebKitWebView* view) {
  g_loaded = false;
  webkit_web_view_reload(view);
  for (int i = 0; i < 300 && !g_loaded; ++i) wait_ms(50);
}

// Runs at the start of each document and keeps its findings in window.__HV_TEST__, which is not
// writable; a reload starts an empty record. The two AtStart values are taken at once, because
// read later they would not show the state before the page's scripts. The error listener captures,
// since failed resource loads do not bubble; such events carry no message, so the address of the
// element is recorded instead. console.error still reaches the original function.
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

// A permission request of the test's own, to see what the view's handler answers.
struct FakePermissionRequest {
  // The parent must stay the first member: GObject treats a pointer to the instance as a pointer
  // to its parent, and the casts in the interface functions rely on the same layout.
  GObject parent;
  int allowed;
  int denied;
};
// The class structure follows the same rule, with the parent class first.
struct FakePermissionRequestClass {
  GObjectClass parent;
};
// Both answers only count on the instance they were given to, so the test can tell exactly one
// denial from none, from a repeated one and from an approval.
void fake_permission_request_iface_init(WebKitPermissionRequestIface* iface) {
  iface->allow = [](WebKitPermissionRequest* r) {
    ++reinterpret_cast<FakePermissionRequest*>(r)->allowed;
  };
  iface->deny = [](WebKitPermissionRequest* r) {
    ++reinterpret_cast<FakePermissionRequest*>(r)->denied;
  };
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wold-style-cast"  // GLib's type macros are C
// Generates fake_permission_request_get_type and registers the two init functions by their names,
// so these must keep the fake_permission_request prefix. Implementing the interface is what lets
// an instance travel through the view's permission-request signal.
G_DEFINE_TYPE_WITH_CODE(FakePermissionRequest, fake_permission_request, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(WEBKIT_TYPE_PERMISSION_REQUEST,
                                              fake_permission_request_iface_init))
#pragma GCC diagnostic pop
void fake_permission_request_class_init(FakePermissionRequestClass* /*klass*/) {}
void fake_permission_request_init(FakePermissionRequest* request) {
  request->allowed = 0;
  request->denied = 0;
}
// The caller owns the new reference and has to drop it with g_object_unref.
FakePermissionRequest* fake_permission_request_new() {
  return static_cast<FakePermissionRequest*>(
      g_object_new(fake_permission_request_get_type(), nullptr));
}

}  // namespace

// The steps depend on their order. The checks of the untouched page come first, because the later
// probes add violations and change the document; the bridge checks need a folder without a vault
// before one is created. Exit status 2 means wrong usage, 1 a failed start or failed check, 0 that
// all checks passed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hv-shell-window-test <screenshot.png>\n");
    return 2;
  }
  const std::string screenshot = argv[1];
  auto context = build_context_on_thread();
  // The error value of a context that could not be built is itself the exit status.
  if (!context) return context.error();
  // This form reports a missing display as false, where gtk_init would end the process without
  // reaching the message.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "no display; run under xvfb-run\n");
    return 1;
  }
  // The context is moved into the application, so everything below reads it through
  // (*app)->context().
  auto app = Application::build(std::move(*context), nullptr);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  // The setup hook, with the per-user folders under a fresh temporary root.
  namespace fs = std::filesystem;
  // The process id keeps runs that go on at the same time in separate folders.
  const fs::path home =
      fs::temp_directory_path() / ("hv-shell-window-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, since the checks below depend
  // on folders that setup has just made; a missing folder is no error.
  fs::remove_all(home);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  // The two XDG variables have to be set before this call, so that setup puts its folders under
  // the temporary root and not into the real home of the user running the test.
  if (auto setup = setup_app(**app); !setup) {
    std::fprintf(stderr, "setup failed: %s\n", setup.error().c_str());
    return 1;
  }
  // The mode must be exactly 0700: a folder with 0755 fails, and so does one that is missing or is
  // not a directory.
  const auto private_dir = [](const fs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
  };
  check(private_dir(home / "data" / "com.quorvel.halvorium"), "local data folder created, 0700");
  check(private_dir(home / "config" / "com.quorvel.halvorium"),
        "roaming data folder created, 0700");
  check(!fs::exists(home / "config" / "com.quorvel.halvorium" / "witness"),
        "witness folder left to the witness store");
  check(!fs::exists(home / "data" / "com.quorvel.halvorium" / "vault"), "no vault folder made");
  // Setup runs a second time on the same application and has to answer an error. The window looked
  // up next shows that `main` is still registered after the refusal.
  check(setup_app(**app).has_value() == false, "a second setup refuses a second main window");
  AppWindow* const main_window_ptr = (*app)->window(kMainWindowLabel);
  check(main_window_ptr != nullptr, "setup created the window main");
  // Everything below uses this window, so the run ends here instead of following a null pointer.
  if (main_window_ptr == nullptr) return 1;
  AppWindow* const main_window = main_window_ptr;
  WebKitWebView* view = main_window->view;
  // The signal comes several times per load and only the last stage counts. A failed load ends
  // with that stage too, so the flag says that loading is over; which page is shown is checked
  // separately through location.href.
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
  // The content manager holds its own reference, so the test's one can go.
  webkit_user_script_unref(recorder);
  // The first load has to be over before the reload starts, or its late finish event would be
  // taken for that of the reload and the checks would look at a document without the recorder.
  for (int i = 0; i < 300 && !g_loaded; ++i) wait_ms(50);
  reload_and_wait(view);
  check(g_loaded, "the page loaded");

  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(main_window->window), &width, &height);
  check(width == kInnerWidth && height == kInnerHeight,
        "window size " + std::to_string(width) + "x" + std::to_string(height));
  check(std::string(gtk_window_get_title(GTK_WINDOW(main_window->window))) == "Halvorium", "title");
  check(eval(view, "location.href") == "halvorium://localhost/index.html",
        "start page " + eval(view, "location.href"));

  const bool drawn = wait_for(
      view,
      "document.getElementById('root') && document.getElementById('root').childElementCount > 0",
      20000);
  check(drawn, "the interface rendered into #root");
  // The status of the font set is also "loaded" when no font was ever asked for, so at least one
  // face must have loaded itself.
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
  // Console errors are printed for the reader of the log but do not fail the run; violations and
  // script errors do.
  const std::string console = eval(view, "JSON.stringify(__HV_TEST__.console)");
  std::printf("console errors: %s\n", console.c_str());
  // Has to stay before the probes, which cause violations on purpose. The empty list is also what
  // lets the inline script probe expect a count of exactly 1.
  check(eval(view, "JSON.stringify(__HV_TEST__.violations)") == "[]",
        "no policy violations: " + eval(view, "JSON.stringify(__HV_TEST__.violations)"));
  check(eval(view, "JSON.stringify(__HV_TEST__.errors)") == "[]",
        "no script or load errors: " + eval(view, "JSON.stringify(__HV_TEST__.errors)"));

  // Screenshot of the whole virtual screen, before any probe changes the page.
  gchar* out = nullptr;
  gchar* err = nullptr;
  gint status = 0;
  // The line is split into arguments without a shell, so the path given to the test should be a
  // single word without quotes or spaces.
  const std::string command = "import -window root " + screenshot;
  // The call returns true as soon as the program could be started and waited for; only a status of
  // 0 says that it also succeeded, so both are needed.
  const bool shot =
      g_spawn_command_line_sync(command.c_str(), &out, &err, &status, nullptr) && status == 0;
  check(shot,
        "screenshot written to " + screenshot + (err && *err ? std::string(" (") + err + ")" : ""));
  // Both buffers belong to the caller, and they are still null if the program could not be
  // started.
  g_free(out);
  g_free(err);

  // The policy is in force: an inserted inline script is refused and reported.
  eval(view,
       "(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = "
       "1'; document.head.append(s); return ''; })()");
  // The violation event reaches the page a little after the script was inserted, so the loop has
  // to run before the record is read.
  wait_ms(300);
  check(eval(view, "String(window.__inline)") == "undefined",
        "inline script refused by the policy");
  check(eval(view, "String(__HV_TEST__.violations.length)") == "1",
        "the refusal was reported as a violation");

  // What else the policy refuses: scripts, styles and fonts of other origins, frames, workers,
  // a base URL and form posts; images from data: URLs are shown.
  eval(view, R"JS((() => {
    window.__probe = {};
    const img = new Image();
    img.onload = () => { window.__probe.img = "loaded " + img.naturalWidth; };
    img.onerror = () => { window.__probe.img = "refused"; };
    img.src = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
    const s = document.createElement("script");
    s.src = "https://example.com/probe.js";
    document.head.append(s);
    const l = document.createElement("link");
    l.rel = "stylesheet";
    l.href = "https://example.com/probe.css";
    document.head.append(l);
    new FontFace("Probe", "url(https://example.com/probe.woff2)").load().catch(() => {});
    const f = document.createElement("iframe");
    f.src = "/index.html?frame";
    document.body.append(f);
    window.__probe.frame = f;
    try { new Worker("/assets/probe-worker.js"); } catch (e) { window.__probe.worker = "threw"; }
    const b = document.createElement("base");
    b.href = "https://example.com/";
    document.head.append(b);
    window.__probe.base = document.baseURI;
    b.remove();
    const form = document.createElement("form");
    form.method = "post";
    form.action = "/posted";
    document.body.append(form);
    form.submit();
    form.remove();
    return "";
  })())JS");
  // Only the image leaves a mark to wait for. The other refusals are reported at their own time,
  // which the fixed pause after this covers.
  wait_for(view, "window.__probe && window.__probe.img", 3000);
  wait_ms(500);
  check(eval(view, "String(window.__probe.img)") == "loaded 1",
        "a data: image is shown: " + eval(view, "String(window.__probe.img)"));
  check(eval(view, "window.__probe.base") == "halvorium://localhost/index.html",
        "a base URL is refused: " + eval(view, "window.__probe.base"));
  // An accepted form post would have moved the page to /posted.
  check(eval(view, "location.pathname") == "/index.html", "a form post is refused");
  // Read once, so all the checks below look at the same list. An entry is the directive, a space
  // and the blocked address.
  const std::string violations = eval(view, "__HV_TEST__.violations.join('\\n')");
  std::printf("policy violations:\n%s\n", violations.c_str());
  // Searches for a part of the whole text, so the order of the reports, repeated ones and the
  // earlier inline script do not matter.
  const auto reported = [&](const std::string& what) {
    return violations.find(what) != std::string::npos;
  };
  struct Refusal {
    const char* report;
    const char* what;
  };
  for (const Refusal& r : {
           Refusal{"script-src-elem https://example.com/probe.js", "a script of another origin"},
           Refusal{"style-src-elem https://example.com/probe.css", "a style of another origin"},
           Refusal{"font-src https://example.com/probe.woff2", "a font of another origin"},
           Refusal{"frame-src halvorium://localhost/index.html?frame", "a frame"},
           Refusal{"worker-src halvorium://localhost/assets/probe-worker.js", "a worker"},
           Refusal{"base-uri https://example.com/", "a base URL"},
           Refusal{"form-action halvorium://localhost/posted", "a form post"},
       })
    check(reported(r.report), std::string(r.what) + " is refused and reported");
  // The frame stayed in the page until now so that its refused load could be reported; it is taken
  // out before the later probes.
  eval(view, "window.__probe.frame.remove(); ''");

  // Every response of the asset scheme carries the page's policy, the script bundle and the style
  // sheet as well as the page; either opened as a document of its own runs no inline script.
  {
    // An offscreen window gives the view a parent to be shown in without anything appearing on the
    // screen.
    GtkWidget* holder = gtk_offscreen_window_new();
    auto* bare = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", (*app)->web_context(), nullptr));
    gtk_container_add(GTK_CONTAINER(holder), GTK_WIDGET(bare));
    gtk_widget_show_all(holder);
    // Static, because a lambda that becomes a C callback cannot capture a local variable.
    static bool bare_loaded = false;
    g_signal_connect(bare, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                       if (e == WEBKIT_LOAD_FINISHED) bare_loaded = true;
                     }),
                     nullptr);
    // The page must stay first: its policy is the one the others are compared with. The loop adds
    // the first script and the first style sheet it finds.
    std::vector<std::string> keys{"/index.html"};
    for (const char* ext : {".js", ".css"})
      for (const AssetEntry& entry : (*app)->context().assets.list_assets())
        if (entry.key.size() > std::strlen(ext) &&
            entry.key.substr(entry.key.size() - std::strlen(ext)) == ext) {
          keys.emplace_back(entry.key);
          break;
        }
    // The policy in force in a document is the one its response carried: a refused inline script
    // reports it whole.
    std::string page_policy;
    for (const std::string& key : keys) {
      // Cleared for each document, or the finish of the previous one would end the wait at once.
      bare_loaded = false;
      webkit_web_view_load_uri(bare, ("halvorium://localhost" + key).c_str());
      for (int i = 0; i < 200 && !bare_loaded; ++i) wait_ms(25);
      eval(bare, R"JS((() => {
        window.__refused = null;
        document.addEventListener("securitypolicyviolation",
          (e) => { window.__refused = e.violatedDirective + "|" + e.originalPolicy; });
        const s = document.createElement("script");
        s.textContent = "window.__inline = 1";
        (document.head || document.documentElement).append(s);
        return "";
      })())JS");
      // On a timeout the mark is still null and reads as the text "null", which the last condition
      // of the check below turns down.
      wait_for(bare, "window.__refused", 2000);
      const std::string refused = eval(bare, "String(window.__refused)");
      // For the page itself the comparison below is with its own text and proves nothing. The
      // search for the start of the policy is what shows that a real policy was reported, and not
      // "null" for all three.
      if (key == "/index.html") page_policy = refused;
      check(
          bare_loaded && eval(bare, "String(window.__inline)") == "undefined" &&
              refused == page_policy &&
              refused.find("|default-src 'self'; script-src 'self' 'sha256-") != std::string::npos,
          key +
              " opened as a document refuses an inline script under the page's policy: " + refused);
    }
    // The page, one script and one style sheet make 3. A smaller number means that no asset of one
    // kind was found and its check was left out.
    check(keys.size() == 3, "a script and a style sheet among the assets");
    // Destroying the holder destroys the view inside it as well.
    gtk_widget_destroy(holder);
  }

  // The bridge: allowed names reach the dispatcher (a fresh folder has no vault), others are
  // refused.
  eval(view,
       "window.__answers = {}; for (const c of ['vault_status', 'vault_status_x', "
       "'vault_status\\u0000x']) "
       "window.__HALVORIUM__.invoke(c).then((v) => window.__answers[c] = 'ok ' + "
       "JSON.stringify(v), (e) => window.__answers[c] = e); ''");
  // Every call leaves an entry under its own name, whether it was answered or refused, so three
  // keys mean that all are done, in whatever order they came back.
  wait_for(view, "Object.keys(window.__answers).length === 3", 5000);
  // Only a fulfilled call gets the prefix "ok "; a refusal is stored as it came, so the two cannot
  // be mixed up.
  check(eval(view, "window.__answers.vault_status") ==
            "ok {\"exists\":false,\"demo\":false,\"demoAccounts\":[]}",
        "allowed command: " + eval(view, "window.__answers.vault_status"));
  check(
      eval(view, "window.__answers.vault_status_x") == "Command vault_status_x not allowed by ACL",
      "unknown command refused");
  // Compared inside the page, because eval hands text over as a C string: the answer would arrive
  // cut off at the NUL as "Command vault_status" and look the same as for a shortened name.
  check(eval(view,
             "String(window.__answers['vault_status\\u0000x'] === 'Command vault_status\\u0000x "
             "not allowed by ACL')") == "true",
        "a name with a NUL character refused whole");

  // Only the bridge of the top frame may call: a message posted to the same handler from a frame
  // of the page, or from the top frame without the bridge's key, is refused by the permission
  // check and never reaches the dispatcher.
  eval(view, R"JS((() => {
    window.__frame_answers = null;
    const f = document.createElement("iframe");
    document.body.append(f);
    const handlers = (w) => w.webkit && w.webkit.messageHandlers;
    const inFrame = handlers(f.contentWindow) ? handlers(f.contentWindow).halvorium : undefined;
    const direct = handlers(window).halvorium;
    const call = (channel, message) => channel
      ? channel.postMessage(message).then((t) => JSON.parse(t).error, (e) => "failed " + e)
      : Promise.resolve("no handler");
    Promise.all([
      call(inFrame, { id: 1, command: "vault_status" }),
      call(inFrame, { id: 2, command: "vault_status", frameKey: "0".repeat(32) }),
      call(direct, { id: 3, command: "vault_status" }),
      call(direct, { id: 4, command: "vault_status", frameKey: "0".repeat(32) }),
    ]).then((a) => { window.__frame_answers = a; f.remove(); });
    return "";
  })())JS");
  // Set only after all four calls have settled, and in the order in which they were made, so the
  // check may address an answer by its index.
  wait_for(view, "window.__frame_answers", 5000);
  // A frame may have no handler at all, which is accepted as well. Entry 2, the direct call of the
  // top frame without a key, must have reached a handler; otherwise the refusals could come from a
  // missing channel and not from the permission check.
  check(eval(view,
             "String(window.__frame_answers.length === 4 && window.__frame_answers.every((a) => "
             "a === 'Command vault_status not allowed by ACL' || a === 'no handler') && "
             "window.__frame_answers[2] !== 'no handler')") == "true",
        "messages not sent by the top frame's bridge are refused: " +
            eval(view, "JSON.stringify(window.__frame_answers)"));
  // The counterpart to the refusals: the same command through the bridge must still succeed, so a
  // bridge that answers nobody does not pass.
  eval(view,
       "window.__after = null; window.__HALVORIUM__.invoke('vault_status').then((v) => "
       "window.__after = 'ok', (e) => window.__after = String(e)); ''");
  wait_for(view, "window.__after", 5000);
  check(eval(view, "String(window.__after)") == "ok",
        "the bridge itself still reaches the dispatcher: " + eval(view, "String(window.__after)"));

  // The exit handler (what runs after the main loop ends on a window close or a signal): the open
  // session is closed with its lock checkpoint, so the next sign-in finds no session open and the
  // audit log holds the checkpoint's entry between the two sign-ins.
  const auto run_script = [view](const std::string& body, unsigned timeout_ms) {
    eval(view,
         "window.__done = null; (async () => { const I = window.__HALVORIUM__.invoke; " + body +
             " })().then((v) => window.__done = 'ok ' + JSON.stringify(v), (e) => window.__done "
             "= 'failed ' + JSON.stringify(e)); ''");
    wait_for(view, "window.__done", timeout_ms);
    return eval(view, "String(window.__done)");
  };
  // The body returns a text and the result is turned into JSON, so the expected answer has the
  // user name in quotes. The step after the exit handler signs in to this same vault.
  const std::string signed_in = run_script(
      "await I('create_vault', { admin: { username: 'olena', displayName: 'Olena', role: 'admin', "
      "department: null }, adminPassphrase: 'quiet harbour lantern 48', doctor: { username: "
      "'koval', displayName: 'Koval', role: 'doctor', department: 'emergency' }, "
      "doctorPassphrase: 'amber valley compass 73' }); return (await I('unlock', { username: "
      "'olena', passphrase: 'quiet harbour lantern 48' })).user.username;",
      90000);
  check(signed_in == "ok \"olena\"", "a vault created and signed in to: " + signed_in);
  // Called directly while the loop and the page are still running, so that its effect can be read
  // back through the bridge.
  handle_app_exit(**app);
  // The session is asked for before signing in again, as the new sign-in would open one. Null says
  // that none was open, and the three log entries are the first sign-in, the lock by the exit
  // handler and the second sign-in.
  const std::string after_exit = run_script(
      "const open = await I('session'); await I('unlock', { username: 'olena', passphrase: "
      "'quiet harbour lantern 48' }); const page = await I('audit_page', { limit: 3 }); return "
      "[open, page.items.map((e) => e.action)];",
      60000);
  check(after_exit == R"(ok [null,["session.unlocked","session.locked","session.unlocked"]])",
        "the exit handler closed the session with its checkpoint: " + after_exit);

  // A command body that throws: the exception stops at the C boundary, the call is answered
  // "internal" and the program goes on; so does a main-loop job that throws.
  struct ThrowingDispatcher final : CommandDispatcher {
    // Neither the call nor the reply is used, so the answer the page receives is not one that this
    // body made.
    void dispatch_command(CommandCall, Reply) override {
      throw std::runtime_error("a failing body");
    }
  };
  (*app)->bridge().set_dispatcher(std::make_shared<ThrowingDispatcher>());
  eval(view,
       "window.__thrown = null; window.__HALVORIUM__.invoke('vault_status').then(() => "
       "window.__thrown = 'answered ok', (e) => window.__thrown = JSON.stringify(e)); ''");
  wait_for(view, "window.__thrown", 5000);
  // This refusal is an object and is compared as JSON, unlike the permission check's refusals
  // above, which are plain texts.
  check(eval(view, "String(window.__thrown)") ==
            R"({"code":"internal","field":null,"reason":null,"retryAfterSecs":null})",
        "a throwing command answers internal: " + eval(view, "String(window.__thrown)"));
  (*app)->bridge().set_dispatcher(nullptr);
  // The bridge has no dispatcher from here on. The one command still sent further down comes from
  // another window and has to be refused before it would need one.
  static bool after_throw = false;
  // The job that throws must be queued before the one that sets the flag: the flag then shows that
  // the loop outlived the exception and took the next job.
  run_on_main_thread([] { throw std::runtime_error("a failing job"); });
  run_on_main_thread([] { after_throw = true; });
  for (int i = 0; i < 40 && !after_throw; ++i) wait_ms(50);
  check(after_throw, "the main loop runs on after a throwing job");

  // Navigation away from the application's origin is cancelled; new windows are not opened.
  eval(view, "location.href = 'https://example.com/'; ''");
  // A cancelled navigation gives the page nothing to wait for, so a fixed pause leaves time for it
  // to go wrong.
  wait_ms(800);
  check(eval(view, "location.origin + location.pathname") == "halvorium://localhost/index.html",
        "external navigation cancelled");
  check(eval(view, "String(window.open('halvorium://localhost/index.html'))") == "null",
        "window.open opens nothing");

  // Downloads are cancelled before they start; a response the view cannot show is not shown.
  static int started = 0;
  // Counted from the download's own signal, connected the moment it starts, so a cancellation that
  // follows is not missed.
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
  // Each download that started must also have failed. Zero of both passes too, which is the case
  // when the click is stopped before a download begins.
  check(started == failed, "downloads cancelled (" + std::to_string(started) + " started, " +
                               std::to_string(failed) + " cancelled)");
  // The last .woff2 asset in the list is taken, and 6 is the length of that ending. Without such
  // an asset the probe is skipped.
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
  // Asked a second time because a response that a view cannot show may turn into a download
  // instead.
  check(started == failed, "still no download");

  // The same page in a window with another label may call nothing.
  auto other = (*app)->create_window("other");
  check(static_cast<bool>(other), "second window created");
  if (other) {
    WebKitWebView* other_view = (*other)->view;
    // The calls below need the bridge, which exists only once the page of the new window has
    // started to load.
    wait_for(other_view, "window.__HALVORIUM__", 10000);
    // Only a refusal is stored. A call that was answered leaves the mark null, the check then
    // reads "null" and fails.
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

  // The web process sandbox is what the program chose for the web context before the first view
  // (on wherever bwrap can make its namespaces); the features the interface does not use are off
  // in the view's settings and missing in the page; every permission request is refused.
  {
    const SandboxState& sandbox = (*app)->sandbox();
    int bwrap_children = 0;
    // The first four fields of a stat line are the process id, the name in brackets, the state and
    // the parent's id, as in "812 (bwrap) S 790". Entries that are no processes, or that ended
    // meanwhile, have no readable file and are passed over. The count is only printed.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream stat(entry.path() / "stat");
      std::string pid, comm, state, ppid;
      if (stat >> pid >> comm >> state >> ppid && comm == "(bwrap)" &&
          ppid == std::to_string(::getpid()))
        ++bwrap_children;
    }
    std::printf("web process sandbox: %s%s%s; bwrap processes started by this one: %d\n",
                sandbox.enabled ? "on" : "off", sandbox.enabled ? "" : ": ", sandbox.reason.c_str(),
                bwrap_children);
    check(webkit_web_context_get_sandbox_enabled((*app)->web_context()) ==
              (sandbox.enabled ? TRUE : FALSE),
          "the web context has the sandbox state the program chose");
    // Probes anew and compares with what was decided at the start, so the decision has to be
    // repeatable on the same machine.
    check(sandbox.enabled == probe_web_process_sandbox().enabled,
          "the probe gives the same answer again");
    check(sandbox.enabled || !sandbox.reason.empty(), "a sandbox left off says why");
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    // Pairs a name for the log with the getter of the setting, so one loop can test them all.
    struct Feature {
      const char* name;
      gboolean (*get)(WebKitSettings*);
    };
    for (const Feature& f : {
             Feature{"WebGL", webkit_settings_get_enable_webgl},
             Feature{"WebAudio", webkit_settings_get_enable_webaudio},
             Feature{"media", webkit_settings_get_enable_media},
             Feature{"media stream", webkit_settings_get_enable_media_stream},
             Feature{"MediaSource", webkit_settings_get_enable_mediasource},
             Feature{"encrypted media", webkit_settings_get_enable_encrypted_media},
             Feature{"media capabilities", webkit_settings_get_enable_media_capabilities},
             Feature{"WebRTC", webkit_settings_get_enable_webrtc},
             Feature{"full screen", webkit_settings_get_enable_fullscreen},
             Feature{"local storage", webkit_settings_get_enable_html5_local_storage},
             Feature{"web databases", webkit_settings_get_enable_html5_database},
             Feature{"script clipboard access",
                     webkit_settings_get_javascript_can_access_clipboard},
             Feature{"developer tools", webkit_settings_get_enable_developer_extras},
         })
      check(f.get(settings) == FALSE, std::string(f.name) + " is off");
    check(webkit_settings_get_media_playback_requires_user_gesture(settings) == TRUE,
          "media plays only after a gesture");
    WebKitFeatureList* features = webkit_settings_get_all_features();
    int known = 0;
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
      WebKitFeature* feature = webkit_feature_list_get(features, i);
      // A view into the feature's own text, valid only while the feature list is held; the list is
      // released after the loop.
      const std::string_view id = webkit_feature_get_identifier(feature);
      if (std::find(kDisabledWebFeatures.begin(), kDisabledWebFeatures.end(), id) ==
          kDisabledWebFeatures.end())
        continue;
      ++known;
      // Reports only a feature that is still on, so those that are off add no line to the log.
      if (webkit_settings_get_feature_enabled(settings, feature))
        check(false, "the engine feature " + std::string(id) + " is off");
    }
    webkit_feature_list_unref(features);
    // A name in kDisabledWebFeatures that the engine does not have would switch nothing off and go
    // unnoticed above. With every name found once, the two numbers are equal.
    check(known == static_cast<int>(kDisabledWebFeatures.size()),
          "every feature switched off is known to the engine (" + std::to_string(known) + " of " +
              std::to_string(kDisabledWebFeatures.size()) + ")");
    // What the page finds of those interfaces and of media, WebGL, WebAudio and storage: none.
    const std::string present = eval(view, R"JS(JSON.stringify(Object.entries({
      AudioContext: typeof AudioContext !== "undefined",
      webkitAudioContext: typeof webkitAudioContext !== "undefined",
      // The engine keeps the MediaSource constructor with the setting off; without media
      // elements nothing can play what it would feed.
      mediaElements: typeof document.createElement("video").canPlayType !== "undefined",
      ManagedMediaSource: typeof ManagedMediaSource !== "undefined",
      mediaDevices: typeof navigator.mediaDevices !== "undefined",
      MediaRecorder: typeof MediaRecorder !== "undefined",
      RTCPeerConnection: typeof RTCPeerConnection !== "undefined",
      webgl: !!document.createElement("canvas").getContext("webgl"),
      webgl2: !!document.createElement("canvas").getContext("webgl2"),
      localStorage: window.localStorage !== null && window.localStorage !== undefined,
      indexedDB: typeof indexedDB !== "undefined",
      geolocation: typeof navigator.geolocation !== "undefined",
      Notification: typeof Notification !== "undefined",
      getGamepads: typeof navigator.getGamepads !== "undefined",
      WebSocket: typeof WebSocket !== "undefined",
      serviceWorker: typeof navigator.serviceWorker !== "undefined",
      permissions: typeof navigator.permissions !== "undefined",
      clipboard: typeof navigator.clipboard !== "undefined",
      requestPointerLock: typeof document.body.requestPointerLock !== "undefined",
    }).filter(([, there]) => there).map(([name]) => name)))JS");
    // The script keeps only the names that were found, so a failure lists exactly those.
    check(present == "[]", "the page finds none of the switched-off interfaces: " + present);
    // Whatever permission a page asks for is denied, and the request goes no further.
    FakePermissionRequest* request = fake_permission_request_new();
    // The signal is emitted by hand and its handlers run before the call returns, so the counters
    // can be read right after it. TRUE means that a handler has dealt with the request.
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "permission-request", request, &handled);
    check(handled == TRUE && request->denied == 1 && request->allowed == 0,
          "a permission request is denied");
    g_object_unref(request);
  }

  // The window keeps its minimum inner size.
  gtk_window_resize(GTK_WINDOW(main_window->window), 600, 400);
  // The window takes its new size through later events, so the loop has to run before the size is
  // read.
  wait_ms(500);
  gtk_window_get_size(GTK_WINDOW(main_window->window), &width, &height);
  check(width >= kMinInnerWidth && height >= kMinInnerHeight,
        "minimum size kept: " + std::to_string(width) + "x" + std::to_string(height));

  // Another thread asks the main loop to reload the page of `main`.
  g_loaded = false;
  // A mark on the window object disappears with its document. That it is gone afterwards proves a
  // new document was loaded, not only that a finish event came.
  eval(view, "window.__before_reload = 1; ''");
  // The main thread waits in join, so run_on_main_thread must queue the job and return; if it
  // waited for the job, neither thread could go on. The reload itself runs in the loop on the next
  // line.
  std::thread([&app] { run_on_main_thread([&app] { reload_main_window(**app); }); }).join();
  for (int i = 0; i < 200 && !g_loaded; ++i) wait_ms(50);
  check(g_loaded && eval(view, "String(window.__before_reload)") == "undefined",
        "reload requested from another thread");

  // The native dialogs: asked from a command task's thread, shown and answered on the main loop;
  // asked on the main loop itself (where waiting would stop the loop) they answer cancelled.
  {
    // The workers and the idle callback use this object by reference, so it has to outlive them;
    // each is waited for inside this block.
    GtkDialogs dialogs(**app);
    // Has three states: empty while the callback has not run, false for a cancelled answer, true
    // for a chosen folder. An empty optional does not equal false, so the check also fails if no
    // answer came in time.
    static std::optional<bool> chose_on_loop;
    g_idle_add(
        [](gpointer d) -> gboolean {
          chose_on_loop = static_cast<GtkDialogs*>(d)->pick_folder().has_value();
          return G_SOURCE_REMOVE;
        },
        &dialogs);
    for (int i = 0; i < 100 && !chose_on_loop; ++i) wait_ms(50);
    check(chose_on_loop == false, "a dialog asked on the main loop answers cancelled at once");
    const SaveFileRequest request{"FHIR JSON", {"json"}, "halvorium-fhir-0190a1b2-2026-12-16.json"};
    // The launch policy makes a thread of its own certain. Without it the call could be put off
    // until the future is asked for and would then run on the main thread, the case tested just
    // before.
    std::future<DialogAnswer> saved =
        std::async(std::launch::async, [&dialogs, &request] { return dialogs.save_file(request); });
    GtkFileChooser* chooser = wait_for_chooser(10000);
    check(chooser != nullptr, "the save dialog is shown");
    if (chooser != nullptr) {
      check(gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE, "a save dialog");
      check(gtk_file_chooser_get_do_overwrite_confirmation(chooser) == TRUE,
            "the save dialog confirms an overwrite");
      // The name is a copy that the caller frees, while the filter below stays the property of the
      // chooser.
      gchar* name = gtk_file_chooser_get_current_name(chooser);
      check(name != nullptr && request.default_name == name, "the suggested file name");
      g_free(name);
      GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
      check(filter != nullptr && std::string(gtk_file_filter_get_name(filter)) == "FHIR JSON",
            "the FHIR JSON filter");
      // A name of the test's own makes the expected path known, and no such file exists yet in the
      // temporary folder, so there is nothing to confirm.
      const fs::path target = home / "export.json";
      gtk_file_chooser_set_current_folder(chooser, home.c_str());
      gtk_file_chooser_set_current_name(chooser, "export.json");
      // The chooser takes up its new folder while the loop runs, so the answer is sent only after
      // a pause.
      wait_ms(300);
      // Stands for a click on the accept button, as nobody is there to press it.
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      const DialogAnswer got = wait_answer(saved);
      check(got.has_value() && got->kind == DialogLocation::Kind::Path &&
                got->text == target.string(),
            "the chosen file reaches the worker: " + (got ? got->text : std::string("cancelled")));
    }
    std::future<DialogAnswer> folder =
        std::async(std::launch::async, [&dialogs] { return dialogs.pick_folder(); });
    chooser = wait_for_chooser(10000);
    check(chooser != nullptr &&
              gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
          "the folder picker is shown");
    if (chooser != nullptr) {
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
      // No value means cancelled. A timeout would come back as a value with its own text and fail
      // here.
      check(!wait_answer(folder).has_value(), "a cancelled picker answers none");
    }
    // Lets the loop finish what the closed dialog has left queued before the dialogs object goes
    // out of scope.
    wait_ms(300);
  }

  // Removes the vault and the settings of this run. The early returns above do not come past here
  // and leave the folder in place.
  fs::remove_all(home);
  std::printf("%s: %d failure(s)\n", g_failures == 0 ? "PASS" : "FAIL", g_failures);
  return g_failures == 0 ? 0 : 1;
}
