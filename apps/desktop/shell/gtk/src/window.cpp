#include "hv/shell/gtk/window.hpp"

#include <libsoup/soup.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "callback_guard.hpp"
#include "hv/crypto/hex.hpp"
#include "hv/crypto/secret.hpp"
#include "hv/shell/url.hpp"

namespace hv::shell {
namespace {

// ---- asset scheme ----

void finish_not_found(WebKitURISchemeRequest* request) noexcept {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void finish_internal(WebKitURISchemeRequest* request) noexcept {
  GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "internal");
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// ---- handlers of the main window ----

gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri == nullptr || !guard_main_window_navigation(uri)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // A response the view cannot show would become a download.
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response_decision)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

gboolean on_decide_policy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer /*data*/) noexcept {
  return guard_c_callback([&] { return decide_policy(decision, type); },
                          [&] {
                            // Undecided is refused.
                            webkit_policy_decision_ignore(decision);
                            return TRUE;
                          });
}

// Every request for a new window (target links, scripted opening) is denied.
GtkWidget* refuse_main_window_new_window(WebKitWebView* /*view*/,
                                         WebKitNavigationAction* /*action*/,
                                         gpointer /*data*/) noexcept {
  return nullptr;
}

// Every permission a page may ask for (location, notifications, media devices, pointer lock and
// the rest) is refused: the interface needs none.
gboolean refuse_permission_request(WebKitWebView* /*view*/, WebKitPermissionRequest* request,
                                   gpointer /*data*/) noexcept {
  webkit_permission_request_deny(request);
  return TRUE;
}

// Every download is cancelled before it writes anything.
void refuse_main_window_download(WebKitWebContext* /*context*/, WebKitDownload* download,
                                 gpointer /*data*/) noexcept {
  webkit_download_cancel(download);
}

// ---- bridge ----

struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string envelope;
};

gboolean deliver_reply(gpointer data) noexcept {
  auto* pending = static_cast<PendingReply*>(data);
  JSCValue* value = jsc_value_new_string(pending->js, pending->envelope.c_str());
  webkit_script_message_reply_return_value(pending->reply, value);
  g_object_unref(value);
  return G_SOURCE_REMOVE;
}

void free_reply(gpointer data) noexcept {
  auto* pending = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->js);
  delete pending;
}

// Whether the message carries the view's frame key: only the bridge script of the top frame
// knows it; a frame of any other document reaches the same handler without it.
bool from_top_frame_bridge(JSCValue* value, const AppWindow& window) {
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return false;
  const std::string property(kFrameKeyProperty);
  JSCValue* key = jsc_value_object_get_property(value, property.c_str());
  if (key == nullptr) return false;
  bool matches = false;
  if (jsc_value_is_string(key)) {
    gchar* text = jsc_value_to_string(key);
    matches = text != nullptr && is_frame_key(window.frame_key, text);
    g_free(text);
  }
  g_object_unref(key);
  return matches;
}

// 128 random bits as 32 hexadecimal digits.
hv::Result<std::string, std::string> new_frame_key() {
  std::uint8_t bytes[16];
  std::string key(2 * sizeof bytes, '\0');
  if (!hv::crypto::fill_random_bytes(bytes, sizeof bytes) ||
      !hv::crypto::format_secret_hex(bytes, std::span<char>(key.data(), key.size()))) {
    return hv::fail(std::string("cannot draw the bridge key"));
  }
  return key;
}

BridgeMessage read_message(JSCValue* value) {
  BridgeMessage message;
  if (!jsc_value_is_object(value) || jsc_value_is_array(value)) return message;
  JSCValue* id = jsc_value_object_get_property(value, "id");
  if (id != nullptr) {
    if (jsc_value_is_number(id)) message.id = jsc_value_to_double(id);
    g_object_unref(id);
  }
  JSCValue* command = jsc_value_object_get_property(value, "command");
  if (command != nullptr) {
    if (jsc_value_is_string(command)) {
      // All of the name, also past a NUL character: the permission check compares every byte.
      if (GBytes* bytes = jsc_value_to_string_as_bytes(command)) {
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        message.command = std::string(data != nullptr ? data : "", data != nullptr ? size : 0);
        g_bytes_unref(bytes);
      }
    }
    g_object_unref(command);
  }
  JSCValue* args = jsc_value_object_get_property(value, "args");
  if (args == nullptr || jsc_value_is_undefined(args) || jsc_value_is_null(args)) {
    message.args = BridgeMessage::Args::missing;
  } else if (jsc_value_is_object(args) && !jsc_value_is_array(args) &&
             !jsc_value_is_function(args)) {
    char* json = jsc_value_to_json(args, 0);
    if (json != nullptr) {
      message.args = BridgeMessage::Args::object;
      message.args_json = json;
      // The text may hold a passphrase: wiped before it goes back to the allocator.
      explicit_bzero(json, std::strlen(json));
      g_free(json);
    } else {
      message.args = BridgeMessage::Args::invalid;
    }
  } else {
    message.args = BridgeMessage::Args::invalid;
  }
  if (args != nullptr) g_object_unref(args);
  return message;
}

#ifdef HV_SHELL_TEST_BUILD
constexpr const char* kRecordHandler = "hvE2eRecord";

// Test build: one text the page recorded, appended to the record file as a line.
gboolean on_record_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept {
  const auto* app = static_cast<const Application*>(data);
  guard_c_callback([&] {
    if (!jsc_value_is_string(value)) return;
    gchar* text = jsc_value_to_string(value);
    std::string line = text != nullptr ? text : "";
    g_free(text);
    for (char& c : line)
      if (c == '\n' || c == '\r') c = ' ';
    line += '\n';
    if (std::FILE* file = std::fopen(app->record_log().c_str(), "a")) {
      std::fwrite(line.data(), 1, line.size(), file);
      std::fclose(file);
    }
  });
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}
#endif

// ---- the page's language ----
// Date and time fields are drawn in the web process's preferred language, not in the page's lang
// attribute. A script in a world of its own (out of the page's reach) reports the lang attribute of
// the top document whenever it changes, and the web context's languages follow it: uk-UA unless
// the page is in English (en-GB).

constexpr const char* kLanguageHandler = "hvPageLanguage";
constexpr const char* kLanguageWorld = "hv-page-language";
constexpr const char* kLanguageScript =
    "(() => { const root = document.documentElement; if (!root) return;"
    " const post = () => window.webkit.messageHandlers.hvPageLanguage.postMessage(root.lang || '');"
    " new MutationObserver(post).observe(root, { attributes: true, attributeFilter: ['lang'] });"
    " post(); })();";

gboolean on_language_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) noexcept {
  auto* context = static_cast<WebKitWebContext*>(data);
  guard_c_callback([&] {
    gchar* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
    const bool english = text != nullptr && std::strcmp(text, "en") == 0;
    g_free(text);
    const char* const languages[] = {english ? "en-GB" : "uk-UA", nullptr};
    webkit_web_context_set_preferred_languages(context, languages);
  });
  JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
  webkit_script_message_reply_return_value(reply, none);
  g_object_unref(none);
  return TRUE;
}

void follow_page_language(WebKitUserContentManager* content, WebKitWebContext* context) {
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kLanguageHandler, kLanguageWorld))
    return;
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kLanguageHandler).c_str(),
                   G_CALLBACK(on_language_message), context);
  WebKitUserScript* script = webkit_user_script_new_for_world(
      kLanguageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kLanguageWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

gboolean on_bridge_message(WebKitUserContentManager* /*manager*/, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) noexcept {
  auto* window = static_cast<AppWindow*>(data);
  if (window->view == nullptr) return FALSE;  // the window is going away; WebKit answers the call
  // The reply is taken first, so that whatever fails below, the call is answered.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  // The dispatcher may answer from any thread; the answer is handed to the main loop.
  Reply::Sink sink = guard_c_callback(
      [&]() -> Reply::Sink {
        return [reply, js](std::string envelope) mutable {
          auto* pending = new PendingReply{reply, js, std::move(envelope)};
          reply = nullptr;
          js = nullptr;
          g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliver_reply, pending,
                                     free_reply);
        };
      },
      [] { return Reply::Sink(); });
  bool handed = false;
  guard_c_callback(
      [&] {
        BridgeMessage message = read_message(value);
#ifdef HV_SHELL_TEST_BUILD
        if (const std::string& log = window->app->call_log(); !log.empty() && message.command) {
          if (std::FILE* file = std::fopen(log.c_str(), "a")) {
            std::string line = *message.command;
            if (line == "list_patients") line += "\t" + message.args_json;
            line += "\n";
            std::fwrite(line.data(), 1, line.size(), file);
            std::fclose(file);
          }
        }
#endif
        const char* uri = webkit_web_view_get_uri(window->view);
        const std::string page = uri != nullptr ? uri : "";
        // The view's address says which page is in the top frame, not who posted: a message
        // that does not come from the top frame's bridge counts as one of a foreign page, which
        // the permission check refuses.
        const bool local =
            from_top_frame_bridge(value, *window) && guard_main_window_navigation(page);
        const CallSite site{window->label, window->label, local, page};
        // From here the bridge's reply owns the answer (dropped unanswered, it answers
        // "internal").
        handed = true;
        window->app->bridge().handle(std::move(message), site, std::move(sink));
      },
      [&] {
        // Dropped unanswered: the call is answered "internal".
        if (!handed) Reply dropped(0, std::move(sink));
      });
  return TRUE;
}

}  // namespace

void serve_scheme_request(WebKitURISchemeRequest* request, gpointer data) noexcept {
  // Every path finishes the request once; an exception can only come before that.
  guard_c_callback([&] { serve_asset_request(request, static_cast<Application*>(data)); },
                   [&] { finish_internal(request); });
}

void serve_asset_request(WebKitURISchemeRequest* request, Application* app) {
  const auto url = parse_url(webkit_uri_scheme_request_get_uri(request));
  // Only the application's own origin is served.
  if (!url || url->host != kAssetHost || url->port || url->has_userinfo) {
    finish_not_found(request);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(app->m_context.assets, path != nullptr ? path : "", app->m_policy);
  if (!served) {
    finish_not_found(request);
    return;
  }
  const auto size = static_cast<gint64>(served->body.size());
  // The decompressed body moves into the stream; nothing is copied again.
  auto* body = new std::vector<std::uint8_t>(std::move(served->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(),
      [](gpointer owned) { delete static_cast<std::vector<std::uint8_t>*>(owned); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);
  const std::string_view type = served->content_type;
  const std::string mime(type.substr(0, type.find(';')));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
  soup_message_headers_append(headers, "Content-Security-Policy",
                              served->content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

SandboxState probe_web_process_sandbox() {
  const auto find = [](const char* name) -> std::string {
    gchar* found = g_find_program_in_path(name);
    std::string path = found != nullptr ? found : "";
    g_free(found);
    return path;
  };
  const std::string bwrap = find("bwrap");
  if (bwrap.empty()) return {false, "bwrap is not installed"};
  if (find("xdg-dbus-proxy").empty()) return {false, "xdg-dbus-proxy is not installed"};
  const std::string truth = find("true");
  if (truth.empty()) return {false, "no true program to try bwrap with"};
  // The namespaces the web process is given; bwrap fails here where they cannot be made.
  const gchar* argv[] = {bwrap.c_str(),
                         "--unshare-user",
                         "--unshare-pid",
                         "--unshare-ipc",
                         "--unshare-uts",
                         "--unshare-net",
                         "--die-with-parent",
                         "--ro-bind",
                         "/",
                         "/",
                         "--proc",
                         "/proc",
                         "--dev",
                         "/dev",
                         truth.c_str(),
                         nullptr};
  gchar* err = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                   nullptr, nullptr, &err, &status, &error);
  SandboxState state{true, {}};
  if (!ran) {
    state = {false,
             std::string("bwrap cannot be run: ") + (error != nullptr ? error->message : "?")};
  } else if (!g_spawn_check_wait_status(status, nullptr)) {
    std::string text = err != nullptr ? err : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    state = {false, "bwrap cannot make the namespaces" + (text.empty() ? "" : ": " + text)};
  }
  if (error != nullptr) g_error_free(error);
  g_free(err);
  return state;
}

Application::Application(AppContext context, std::shared_ptr<CommandDispatcher> dispatcher)
    : m_context(std::move(context)),
      m_policy(m_context.config.content_security_policy),
      m_bridge(m_context.authority, std::move(dispatcher)) {}

Application::~Application() {
  for (auto& w : m_windows)
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  if (m_web_context != nullptr) g_object_unref(m_web_context);
}

hv::Result<std::unique_ptr<Application>, std::string> Application::build(
    AppContext context, std::shared_ptr<CommandDispatcher> dispatcher) {
  std::unique_ptr<Application> app(new Application(std::move(context), std::move(dispatcher)));
  // Private browsing: nothing the web view keeps is written to disk.
  app->m_web_context = webkit_web_context_new_ephemeral();
  if (app->m_web_context == nullptr) return hv::fail(std::string("cannot create the web context"));
  // The web content runs sandboxed wherever the sandbox can start; it must be chosen before the
  // first view. Without it (a container without user namespaces) the program still runs.
  app->m_sandbox = probe_web_process_sandbox();
  webkit_web_context_set_sandbox_enabled(app->m_web_context, app->m_sandbox.enabled);
  if (!app->m_sandbox.enabled)
    g_warning("the web content runs without its sandbox: %s", app->m_sandbox.reason.c_str());
#ifdef HV_SHELL_TEST_BUILD
  std::fprintf(stderr, "halvorium-e2e: web process sandbox %s%s%s\n",
               app->m_sandbox.enabled ? "on" : "off", app->m_sandbox.enabled ? "" : ": ",
               app->m_sandbox.reason.c_str());
#endif
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app->m_web_context);
  const std::string scheme(kAssetScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(app->m_web_context, scheme.c_str(), serve_scheme_request,
                                         app.get(), nullptr);
  g_signal_connect(app->m_web_context, "download-started", G_CALLBACK(refuse_main_window_download),
                   nullptr);
  app->m_context.assets.setup_assets();

  // The default window icon, for windows that set none of their own.
  if (const auto& icon = app->m_context.default_window_icon) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, icon->png.data(), icon->png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        gtk_window_set_default_icon(pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_warning("the window icon could not be read; windows get no default icon");
    }
    g_object_unref(loader);
  } else {
    g_warning("the program carries no window icon; windows get no default icon");
  }
  return app;
}

AppWindow* Application::window(std::string_view label) noexcept {
  for (auto& w : m_windows)
    if (w->label == label) return w.get();
  return nullptr;
}

hv::Result<AppWindow*, std::string> Application::create_window(std::string label) {
  if (window(label) != nullptr) return hv::fail("a window labelled " + label + " exists");
  auto handle = std::make_unique<AppWindow>();
  handle->app = this;
  handle->label = std::move(label);
  HV_TRY(handle->frame_key, new_frame_key());

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // Web features the interface does not use stay off.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_fullscreen(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  webkit_settings_set_enable_spatial_navigation(settings, FALSE);
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_media_playback_requires_user_gesture(settings, TRUE);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const char* id = webkit_feature_get_identifier(feature);
    if (id != nullptr && std::find(kDisabledWebFeatures.begin(), kDisabledWebFeatures.end(),
                                   std::string_view(id)) != kDisabledWebFeatures.end())
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
  }
  webkit_feature_list_unref(features);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string handler(kBridgeHandler);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          content, handler.c_str(), nullptr)) {
    g_object_unref(content);
    g_object_unref(settings);
    return hv::fail(std::string("cannot register the page bridge"));
  }
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_bridge_message), handle.get());
  // Before any script of the page: the bridge in the top frame, then prototype freezing in every
  // frame (a frame of the same origin has a realm of its own).
  const auto add_script = [content](const std::string& source,
                                    WebKitUserContentInjectedFrames frames) {
    WebKitUserScript* user_script = webkit_user_script_new(
        source.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
  };
  add_script(bridge_script(kBridgeHandler, handle->frame_key, false),
             WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  follow_page_language(content, m_web_context);
  if (const std::string_view freeze = m_context.freeze_script(); !freeze.empty())
    add_script(std::string(freeze) + ";", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES);
#ifdef HV_SHELL_TEST_BUILD
  if (!m_test_script.empty()) add_script(m_test_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME);
  if (!m_record_log.empty() &&
      webkit_user_content_manager_register_script_message_handler_with_reply(
          content, kRecordHandler, nullptr))
    g_signal_connect(content,
                     (std::string("script-message-with-reply-received::") + kRecordHandler).c_str(),
                     G_CALLBACK(on_record_message), this);
  const gboolean automated = m_automation ? TRUE : FALSE;
#else
  const gboolean automated = FALSE;
#endif

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context,
                                            "user-content-manager", content, "settings", settings,
                                            "is-controlled-by-automation", automated, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  handle->view = view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(refuse_main_window_new_window), nullptr);
  g_signal_connect(view, "permission-request", G_CALLBACK(refuse_permission_request), nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  handle->window = window;
  gtk_window_set_title(GTK_WINDOW(window), m_context.config.product_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), kInnerWidth, kInnerHeight);
  GdkGeometry hints{};
  hints.min_width = kMinInnerWidth;
  hints.min_height = kMinInnerHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The window is destroyed by GTK when closed; forget it then.
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) noexcept {
                     auto* w = static_cast<AppWindow*>(data);
                     w->window = nullptr;
                     w->view = nullptr;
                   }),
                   handle.get());
#ifdef HV_SHELL_TEST_BUILD
  // A driver ending its session closes the view: the window goes, and with `main` the program.
  if (m_automation)
    g_signal_connect(view, "close", G_CALLBACK(+[](WebKitWebView*, gpointer data) {
                       auto* w = static_cast<AppWindow*>(data);
                       if (w->window != nullptr) gtk_widget_destroy(w->window);
                     }),
                     handle.get());
#endif
  set_content_protection(*handle, true);
  webkit_web_view_load_uri(view, std::string(kStartPage).c_str());
  gtk_widget_show_all(window);

  m_windows.push_back(std::move(handle));
  return m_windows.back().get();
}

#ifdef HV_SHELL_TEST_BUILD
void Application::allow_automation(std::string document_start_script, std::string call_log,
                                   std::string record_log) {
  m_automation = true;
  m_test_script = std::move(document_start_script);
  m_call_log = std::move(call_log);
  m_record_log = std::move(record_log);
  webkit_web_context_set_automation_allowed(m_web_context, TRUE);
  g_signal_connect(
      m_web_context, "automation-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Halvorium");
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        // The session drives the main window the program already made.
        g_signal_connect(session, "create-web-view",
                         G_CALLBACK(+[](WebKitAutomationSession*, gpointer app) -> WebKitWebView* {
                           AppWindow* main =
                               static_cast<Application*>(app)->window(kMainWindowLabel);
                           return main != nullptr ? main->view : nullptr;
                         }),
                         data);
      }),
      this);
}
#endif

hv::Result<AppWindow*, std::string> create_main_window(Application& app) {
  return app.create_window(std::string(kMainWindowLabel));
}

void set_content_protection(AppWindow& window, bool on) { window.content_protection = on; }

void run_on_main_thread(std::function<void()> job) {
  auto* heap = new std::function<void()>(std::move(job));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) noexcept -> gboolean {
        guard_c_callback([data] { (*static_cast<std::function<void()>*>(data))(); });
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) noexcept { delete static_cast<std::function<void()>*>(data); });
}

void reload_main_window(Application& app) {
  AppWindow* window = app.window(kMainWindowLabel);
  if (window != nullptr && window->view != nullptr) webkit_web_view_reload(window->view);
}

}  // namespace hv::shell
