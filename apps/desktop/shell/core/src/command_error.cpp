#include "hv/shell/command_error.hpp"

#include "hv/json/writer.hpp"

namespace hv::shell {

CommandError command_error(std::string_view code) { return {std::string(code), {}, {}, {}}; }

CommandError to_command_error(const app::AppError& error) {
  // A damaged vault file is no passing storage fault: whatever operation met
  // it (a backup's snapshot, a sign-in, a write), the answer tells that the
  // data can't be trusted as it is.
  if (error.kind() == app::AppErrorKind::Storage && error.store_error().is_damaged_file()) {
    return command_error(app::error_code(app::AppErrorKind::Integrity));
  }
  CommandError out = command_error(app::error_code(error.kind()));
  if (error.kind() == app::AppErrorKind::Throttled) out.retry_after_secs = error.retry_after_secs();
  if (error.kind() == app::AppErrorKind::Invalid) {
    out.field = std::string(error.field());
    out.reason = std::string(error.reason());
  }
  return out;
}

std::string serialize_command_error(const CommandError& error) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  const auto text_or_null = [&w](const std::optional<std::string>& v) {
    if (v)
      w.string_value(*v);
    else
      w.null_value();
  };
  w.begin_object();
  w.key("code");
  w.string_value(error.code);
  w.key("field");
  text_or_null(error.field);
  w.key("reason");
  text_or_null(error.reason);
  w.key("retryAfterSecs");
  if (error.retry_after_secs)
    w.u64_value(*error.retry_after_secs);
  else
    w.null_value();
  w.end_object();
  return out;
}

}  // namespace hv::shell
