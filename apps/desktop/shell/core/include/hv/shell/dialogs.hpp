#pragma once
// The native folder and save dialogs as the commands use them: called from a command task's
// thread, which waits until the user has chosen. A choice comes back as a path or as a file URL;
// `location_to_path` turns either into a local path. The GTK dialogs live with the window; tests
// and the test build answer from a script.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace hv::shell {

// Where the user pointed a dialog.
struct DialogLocation {
  enum class Kind : std::uint8_t { Path = 0, Url = 1 };
  Kind kind = Kind::Path;
  std::string text;  // the native path bytes, or the URL
  friend bool operator==(const DialogLocation&, const DialogLocation&) = default;
};

// None: the user cancelled.
using DialogAnswer = std::optional<DialogLocation>;

struct SaveFileRequest {
  std::string filter_name;              // "FHIR JSON"
  std::vector<std::string> extensions;  // {"json"}
  std::string default_name;             // the suggested file name
  friend bool operator==(const SaveFileRequest&, const SaveFileRequest&) = default;
};

class NativeDialogs {
 public:
  virtual ~NativeDialogs() = default;
  // The folder-selection dialog: no title, no starting folder, no filters.
  [[nodiscard]] virtual DialogAnswer pick_folder() = 0;
  // The save-file dialog with one filter and a default name; overwriting asks first.
  [[nodiscard]] virtual DialogAnswer save_file(const SaveFileRequest& request) = 0;
};

// Answers every dialog as cancelled (a program without a window).
class NoDialogs final : public NativeDialogs {
 public:
  DialogAnswer pick_folder() override { return std::nullopt; }
  DialogAnswer save_file(const SaveFileRequest&) override { return std::nullopt; }
};

// A path unchanged; a file URL as its local path. None for a URL that names no local file: not a
// file URL, a host other than empty or "localhost" (a network server, which has no local path
// here), a relative path, a bad or NUL escape.
[[nodiscard]] std::optional<std::filesystem::path> location_to_path(const DialogLocation& location);

// Answers from a queue, first in first out; an empty queue answers cancelled. Every request is
// kept, in order, for the caller to look at.
class ScriptedDialogs final : public NativeDialogs {
 public:
  struct Request {
    enum class Kind : std::uint8_t { Folder = 0, Save = 1 };
    Kind kind = Kind::Folder;
    SaveFileRequest save;  // Save only
  };
  void push(DialogAnswer answer);
  [[nodiscard]] std::vector<Request> requests() const;
  [[nodiscard]] std::size_t pending() const;

  DialogAnswer pick_folder() override;
  DialogAnswer save_file(const SaveFileRequest& request) override;

 private:
  DialogAnswer next(Request request);
  mutable std::mutex m_mutex;
  std::deque<DialogAnswer> m_answers;
  std::vector<Request> m_requests;
};

// Answers from a text file that another process may rewrite between calls: each call takes the
// first line and removes it. Lines: "cancel", "path <native path>" or "url <URL>". A missing or
// empty file answers cancelled. For the test build only.
class FileScriptedDialogs final : public NativeDialogs {
 public:
  explicit FileScriptedDialogs(std::filesystem::path script) : m_script(std::move(script)) {}
  DialogAnswer pick_folder() override { return next(); }
  DialogAnswer save_file(const SaveFileRequest&) override { return next(); }

 private:
  DialogAnswer next();
  std::mutex m_mutex;
  std::filesystem::path m_script;
};

}  // namespace hv::shell
