#pragma once
// The native dialogs on GTK: GtkFileChooserNative, opened on the main loop for a command task
// that waits for the user's choice on its own thread.

#include "hv/shell/dialogs.hpp"
#include "hv/shell/gtk/window.hpp"

namespace hv::shell {

class GtkDialogs final : public NativeDialogs {
 public:
  explicit GtkDialogs(Application& app) : m_app(app) {}
  // Called from a thread other than the main loop's; called on the main loop itself (where
  // waiting would stop the loop that shows the dialog) it answers cancelled.
  DialogAnswer pick_folder() override;
  DialogAnswer save_file(const SaveFileRequest& request) override;

 private:
  Application& m_app;
};

}  // namespace hv::shell
