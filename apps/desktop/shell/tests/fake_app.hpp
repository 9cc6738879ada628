#pragma once
// The window as the command tests see it: whether there is one, the content-protection settings
// it was sent (the commands send them from their worker threads), the page reloads, and scripted
// dialogs (with none scripted, every dialog answers cancelled).

#include <atomic>
#include <mutex>
#include <vector>

#include "hv/shell/dialogs.hpp"
#include "hv/shell/dispatcher.hpp"

namespace hv::shell::test {

class FakeApp final : public AppHandle {
 public:
  bool has_main_window() override { return window; }
  bool set_content_protection(bool on) override {
    const std::lock_guard lock(mutex);
    protection.push_back(on);
    return deliver;
  }
  void reload_main_window() override { ++reloads; }
  NativeDialogs& dialogs() override { return scripted; }
  std::vector<bool> protection_seen() {
    const std::lock_guard lock(mutex);
    return protection;
  }

  std::mutex mutex;
  bool window = true;
  bool deliver = true;
  std::vector<bool> protection;  // under `mutex`
  std::atomic<int> reloads{0};
  ScriptedDialogs scripted;
};

}  // namespace hv::shell::test
