#pragma once
// The GTK 3 + WebKitGTK layer: the web context serving the embedded assets, the windows with their
// web views and handlers, and the page bridge.

#include <webkit2/webkit2.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "hv/base/result.hpp"
#include "hv/shell/bridge.hpp"
#include "hv/shell/context.hpp"

namespace hv::shell {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr int kInnerWidth = 1360;
inline constexpr int kInnerHeight = 860;
inline constexpr int kMinInnerWidth = 1024;
inline constexpr int kMinInnerHeight = 680;

class Application;

// Engine features behind web interfaces the page never uses, switched off in every view where
// the engine knows them (beside the media, WebGL, WebAudio and storage settings).
inline constexpr std::array<std::string_view, 32> kDisabledWebFeatures{
    "ManagedMediaSource",
    "MediaSession",
    "MediaRecorder",
    "MediaDevices",
    "ScreenCapture",
    "ScreenWakeLockAPI",
    "Gamepads",
    "Notifications",
    "NotificationEvent",
    "GeolocationAPI",
    "PointerLock",
    "SpeechSynthesisAPI",
    "WebCodecsVideo",
    "WebCodecsAudio",
    "WebCodecsAV1",
    "WebCodecsHEVC",
    "ServiceWorkers",
    "SharedWorker",
    "WebSocket",
    "BroadcastChannel",
    "CacheAPI",
    "IndexedDBAPI",
    "CookieStoreAPI",
    "WebLocksAPI",
    "OffscreenCanvas",
    "BeaconAPI",
    "PermissionsAPI",
    "AsyncClipboardAPI",
    "GenericCueAPI",
    "RequestVideoFrameCallback",
    "VideoPresentationModeAPI",
    "WirelessPlaybackTargetAPI",
};

// Whether the web content runs in WebKit's sandbox (bubblewrap with its own namespaces), and why
// not when it does not.
struct SandboxState {
  bool enabled = false;
  std::string reason;  // empty when enabled
};

// Tries the sandbox's tools once: `bwrap` and `xdg-dbus-proxy` on the path, and bwrap able to
// start a program in new namespaces (containers without user namespaces cannot).
[[nodiscard]] SandboxState probe_web_process_sandbox();

struct AppWindow {
  Application* app = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Known only to the bridge script of the view's top frame; a message without it is refused.
  std::string frame_key;
  // Kept as the setting says; X11 and Wayland offer no way to keep a window out of screen
  // captures, so applying it changes nothing on this platform.
  bool content_protection = true;
};

class Application {
 public:
  // Needs GTK to be initialised. Registers the asset scheme on a private (ephemeral) web context.
  static hv::Result<std::unique_ptr<Application>, std::string> build(
      AppContext context, std::shared_ptr<CommandDispatcher> dispatcher);
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  [[nodiscard]] const AppContext& context() const noexcept { return m_context; }
  [[nodiscard]] Bridge& bridge() noexcept { return m_bridge; }
  [[nodiscard]] WebKitWebContext* web_context() const noexcept { return m_web_context; }
  [[nodiscard]] AppWindow* window(std::string_view label) noexcept;
  // What the web context was given before its first view.
  [[nodiscard]] const SandboxState& sandbox() const noexcept { return m_sandbox; }

  // A window showing the start page; `main` is the only one the program makes.
  hv::Result<AppWindow*, std::string> create_window(std::string label);

#ifdef HV_SHELL_TEST_BUILD
  // Test build only: lets WebKitWebDriver drive the windows made afterwards, whose pages run
  // `document_start_script` before their own scripts. Closing a driven view ends the window.
  // With `call_log` set, the name of every command the page calls is appended to that file, one
  // per line, followed by a tab and the arguments for `list_patients` (which carry no secret).
  // With `record_log` set, the pages may post texts to the message handler "hvE2eRecord", each
  // appended to that file as one line: what they record outlives a reload of the page.
  void allow_automation(std::string document_start_script, std::string call_log,
                        std::string record_log = {});
  [[nodiscard]] const std::string& call_log() const noexcept { return m_call_log; }
  [[nodiscard]] const std::string& record_log() const noexcept { return m_record_log; }
#endif

 private:
  explicit Application(AppContext context, std::shared_ptr<CommandDispatcher> dispatcher);
  AppContext m_context;
  std::string m_policy;
  Bridge m_bridge;
  WebKitWebContext* m_web_context = nullptr;
  SandboxState m_sandbox;
  std::vector<std::unique_ptr<AppWindow>> m_windows;
#ifdef HV_SHELL_TEST_BUILD
  bool m_automation = false;
  std::string m_test_script;
  std::string m_call_log;
  std::string m_record_log;
#endif

  friend void serve_asset_request(WebKitURISchemeRequest*, Application*);
};

// The main window with its size, title, centring, handlers and content protection on.
hv::Result<AppWindow*, std::string> create_main_window(Application& app);
// Switches content protection; a no-op on this platform beyond keeping the value.
void set_content_protection(AppWindow& window, bool on);
// Hands `job` to the main loop; other threads reach the windows only this way.
void run_on_main_thread(std::function<void()> job);
// Reloads the page of `main`, if the window exists (main thread).
void reload_main_window(Application& app);

}  // namespace hv::shell
