/*
 * Turns an AppError into text: error_code gives the fixed code of a kind, and describe adds the
 * details that kind carries. The accessors are called only after the kind is known, because each
 * detail belongs to one kind.
 */
#include <hv/app/core/error.hpp>

#include <string>

namespace hv::app {

// Damage arrives in two forms: an Integrity error with one fixed message, or a Storage error whose
// store error reports a damaged file. Other Integrity errors do not count.
bool is_vault_file_damage(const AppError& error) noexcept {
  if (error.kind() == AppErrorKind::Integrity) return error.message() == kVaultFileDamagedMessage;
  return error.kind() == AppErrorKind::Storage && error.store_error().is_damaged_file();
}

std::string_view error_code(AppErrorKind kind) noexcept {
  // There is no default case, so a compiler can warn when a new kind lacks its code; a value
  // outside the enum falls through to "integrity".
  switch (kind) {
    case AppErrorKind::NoVault:
      return "no_vault";
    case AppErrorKind::AlreadyOpen:
      return "already_open";
    case AppErrorKind::InUse:
      return "in_use";
    case AppErrorKind::RestoreInterrupted:
      return "restore_interrupted";
    case AppErrorKind::VaultExists:
      return "vault_exists";
    case AppErrorKind::WrongCredentials:
      return "wrong_credentials";
    case AppErrorKind::KeysChanged:
      return "keys_changed";
    case AppErrorKind::Throttled:
      return "throttled";
    case AppErrorKind::Locked:
      return "locked";
    case AppErrorKind::Forbidden:
      return "forbidden";
    case AppErrorKind::BreakGlassRequired:
      return "break_glass_required";
    case AppErrorKind::NotFound:
      return "not_found";
    case AppErrorKind::Integrity:
      return "integrity";
    case AppErrorKind::Invalid:
      return "invalid";
    case AppErrorKind::Storage:
      return "storage";
    case AppErrorKind::Crypto:
      return "crypto";
  }
  return "integrity";
}

// Starts from the code and appends details: a Throttled error with 30 seconds left reads
// "throttled 30 s". Kinds without details give the bare code.
std::string describe(const AppError& error) {
  std::string text(error_code(error.kind()));
  switch (error.kind()) {
    case AppErrorKind::Throttled:
      text += " " + std::to_string(error.retry_after_secs()) + " s";
      break;
    case AppErrorKind::Integrity:
      text += ": ";
      text += error.message();
      break;
    case AppErrorKind::Invalid:
      text += ": ";
      text += error.field();
      text += " ";
      text += error.reason();
      break;
    case AppErrorKind::Storage:
      text += ": " + store::describe(error.store_error());
      break;
    case AppErrorKind::Crypto:
      // Only the index of the variant's active alternative is shown, not its content.
      text += ": kind " + std::to_string(error.crypto_error().index());
      break;
    default:
      break;
  }
  return text;
}

}  // namespace hv::app
