#include "hv/shell/gtk/dialogs_gtk.hpp"

#include <future>
#include <memory>
#include <optional>

#include "callback_guard.hpp"

namespace hv::shell {
namespace {

struct ChooserSetup {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  std::optional<SaveFileRequest> save;
};

struct PendingDialog {
  std::promise<DialogAnswer> done;
  bool answered = false;
  void answer(DialogAnswer a) {
    if (answered) return;
    answered = true;
    done.set_value(std::move(a));
  }
  ~PendingDialog() { answer(std::nullopt); }
};

DialogAnswer chosen_location(GtkFileChooser* chooser) {
  if (gchar* file = gtk_file_chooser_get_filename(chooser)) {
    DialogLocation location{DialogLocation::Kind::Path, file};
    g_free(file);
    return location;
  }
  // A location without a local path (a remote one) comes back as its URL.
  if (gchar* uri = gtk_file_chooser_get_uri(chooser)) {
    DialogLocation location{DialogLocation::Kind::Url, uri};
    g_free(uri);
    return location;
  }
  return std::nullopt;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) noexcept {
  auto* pending = static_cast<PendingDialog*>(data);
  guard_c_callback([&] {
    if (response == GTK_RESPONSE_ACCEPT) pending->answer(chosen_location(GTK_FILE_CHOOSER(dialog)));
  });
  delete pending;  // answers cancelled when nothing was chosen
  g_object_unref(dialog);
}

// On the main loop: builds the dialog and shows it; the answer goes out from its response.
void open_dialog(Application& app, const ChooserSetup& setup,
                 std::unique_ptr<PendingDialog> pending) {
  AppWindow* main = app.window(kMainWindowLabel);
  GtkWindow* parent = main != nullptr ? GTK_WINDOW(main->window) : nullptr;
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, parent, setup.action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  if (setup.save) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    gtk_file_chooser_set_current_name(chooser, setup.save->default_name.c_str());
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, setup.save->filter_name.c_str());
    for (const std::string& ext : setup.save->extensions)
      gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.release());
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

DialogAnswer run_dialog(Application& app, ChooserSetup setup) {
  if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
  auto pending = std::make_unique<PendingDialog>();
  std::future<DialogAnswer> answer = pending->done.get_future();
  // The job owns the pending answer until the dialog does; a job that never runs answers
  // cancelled as it is destroyed.
  auto holder = std::make_shared<std::unique_ptr<PendingDialog>>(std::move(pending));
  Application* target = &app;
  run_on_main_thread([target, setup = std::move(setup), holder] {
    open_dialog(*target, setup, std::move(*holder));
  });
  return answer.get();
}

}  // namespace

DialogAnswer GtkDialogs::pick_folder() {
  return run_dialog(m_app, ChooserSetup{GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, std::nullopt});
}

DialogAnswer GtkDialogs::save_file(const SaveFileRequest& request) {
  return run_dialog(m_app, ChooserSetup{GTK_FILE_CHOOSER_ACTION_SAVE, request});
}

}  // namespace hv::shell
