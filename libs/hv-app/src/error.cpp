/*
 * Turns an application error into a stable code text and into a one-line description that starts
 * with that code and adds the details its kind carries.
 */
#include <hv/app/error.hpp>

#include <array>

namespace hv::app {

std::string_view app_error_code(AppErrorKind kind) noexcept {
  // Indexed by the enum's number: a kind inserted in the middle needs its text at the same place,
  // or the later codes shift.
  static constexpr std::array<std::string_view, 16> kCodes = {
      "no_vault",  "already_open",         "in_use",    "restore_interrupted",
      "vault_exists", "wrong_credentials", "keys_changed", "throttled",
      "locked",    "forbidden",            "break_glass_required", "not_found",
      "integrity", "invalid",              "storage",   "crypto"};
  const auto i = static_cast<std::size_t>(kind);
  return i < kCodes.size() ? kCodes[i] : std::string_view{"internal"};
}

std::string describe(const AppError& error) {
  std::string out(app_error_code(error.kind()));
  switch (error.kind()) {
    case AppErrorKind::Throttled:
      // A wait of 30 gives "throttled (30 s)".
      out += " (" + std::to_string(error.retry_after_secs()) + " s)";
      break;
    case AppErrorKind::Integrity:
      out += ": ";
      out += error.message();
      break;
    case AppErrorKind::Invalid:
      out += ": ";
      out += error.field();
      out += " ";
      out += error.reason();
      break;
    case AppErrorKind::Storage:
      // Without a store error the bare code "storage" stands alone.
      if (const store::StoreError* s = error.store_error()) out += ": " + store::describe(*s);
      break;
    case AppErrorKind::Crypto:
      if (const auto c = error.crypto_error()) out += " #" + std::to_string(c->index());
      break;
    default:
      break;
  }
  return out;
}

}  // namespace hv::app
