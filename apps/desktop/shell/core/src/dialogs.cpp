/*
 * Turns dialog results into file system paths and supplies scripted answers in place of a person
 * at a dialog. location_to_path takes a plain path as it stands and decodes a file URL.
 * ScriptedDialogs serves answers from a queue in memory and records each request;
 * FileScriptedDialogs takes them line by line from a file that shrinks with each call. Both use up
 * an answer once and give none when they run out.
 */
#include "hv/shell/dialogs.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace hv::shell {
namespace {

// Gives -1 for anything that is no hex digit, which the caller tests before combining two digits.
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

std::optional<std::filesystem::path> file_url_to_path(std::string_view url) {
  constexpr std::string_view kScheme = "file:";
  if (url.size() < kScheme.size() ||
      !equals_ignoring_ascii_case(url.substr(0, kScheme.size()), kScheme))
    return std::nullopt;
  std::string_view rest = url.substr(kScheme.size());
  // Query and fragment are no part of the path.
  if (const std::size_t cut = rest.find_first_of("?#"); cut != std::string_view::npos)
    rest = rest.substr(0, cut);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    // Another host names a network server; such a location has no local path here.
    if (!host.empty() && !equals_ignoring_ascii_case(host, "localhost")) return std::nullopt;
    if (slash == std::string_view::npos) return std::nullopt;
    rest = rest.substr(slash);
  }
  if (!rest.starts_with('/')) return std::nullopt;
  // Decoding comes after the query was cut off, so an escaped "%3F" ends up as a question mark
  // within the path.
  std::string decoded;
  decoded.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] != '%') {
      decoded.push_back(rest[i]);
      continue;
    }
    // Both digits must lie inside the text: with "%4" at the end, i + 2 equals the size and the
    // URL is refused.
    if (i + 2 >= rest.size()) return std::nullopt;
    const int hi = hex_digit(rest[i + 1]);
    const int lo = hex_digit(rest[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char byte = static_cast<char>(hi * 16 + lo);
    // A zero byte would end the path early once it is passed on as a C string.
    if (byte == '\0') return std::nullopt;
    decoded.push_back(byte);
    // Skips the two digits; the loop's own step passes the percent sign.
    i += 2;
  }
  return std::filesystem::path(decoded);
}

}  // namespace

// Escapes are decoded for URLs only: a plain path "a%20b" keeps its percent sign, which is legal
// in a file name.
std::optional<std::filesystem::path> location_to_path(const DialogLocation& location) {
  if (location.kind == DialogLocation::Kind::Path) return std::filesystem::path(location.text);
  return file_url_to_path(location.text);
}

void ScriptedDialogs::push(DialogAnswer answer) {
  const std::lock_guard lock(m_mutex);
  m_answers.push_back(std::move(answer));
}

std::vector<ScriptedDialogs::Request> ScriptedDialogs::requests() const {
  const std::lock_guard lock(m_mutex);
  return m_requests;
}

std::size_t ScriptedDialogs::pending() const {
  const std::lock_guard lock(m_mutex);
  return m_answers.size();
}

DialogAnswer ScriptedDialogs::pick_folder() { return next(Request{Request::Kind::Folder, {}}); }

DialogAnswer ScriptedDialogs::save_file(const SaveFileRequest& request) {
  return next(Request{Request::Kind::Save, request});
}

// The request is recorded even when no answer is left, so requests() also shows the calls that
// came back empty.
DialogAnswer ScriptedDialogs::next(Request request) {
  const std::lock_guard lock(m_mutex);
  m_requests.push_back(std::move(request));
  if (m_answers.empty()) return std::nullopt;
  DialogAnswer answer = std::move(m_answers.front());
  m_answers.pop_front();
  return answer;
}

DialogAnswer FileScriptedDialogs::next() {
  const std::lock_guard lock(m_mutex);
  std::string content;
  {
    // The inner scope closes the file before it is opened again for truncation.
    std::ifstream in(m_script, std::ios::binary);
    if (!in) return std::nullopt;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::size_t end = content.find('\n');
  std::string line = content.substr(0, end);
  const std::string rest = end == std::string::npos ? std::string() : content.substr(end + 1);
  {
    std::ofstream out(m_script, std::ios::binary | std::ios::trunc);
    out << rest;
  }
  // Accepts scripts with Windows line ends, whose carriage return would otherwise become part of
  // the path.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.starts_with("path ")) return DialogLocation{DialogLocation::Kind::Path, line.substr(5)};
  if (line.starts_with("url ")) return DialogLocation{DialogLocation::Kind::Url, line.substr(4)};
  return std::nullopt;
}

}  // namespace hv::shell
