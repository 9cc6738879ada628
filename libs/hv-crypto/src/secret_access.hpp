#pragma once
// Library-internal access to a key holder's block, for filling it in place.

#include <hv/crypto/secret.hpp>

#include <cstdint>

namespace hv::crypto::detail {

struct SecretAccess {
  // A holder whose block is zero-filled, ready to be written in place.
  static SecretKey32 zeroed() { return SecretKey32(); }
  static std::uint8_t* mutable_data(SecretKey32& key) noexcept { return key.m_block; }
};

// Wipes a fixed-size object (a stack copy of a key, a cipher state) on scope
// exit, on every path.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& object) noexcept : m_object(object) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_wipe(&m_object, sizeof(T)); }

 private:
  T& m_object;
};

// Lets libsodium pick the fastest implementations for this processor (it
// falls back to portable ones until then). Idempotent and thread-safe; the
// result is computed once. When libsodium cannot initialise, the process ends
// with a message on standard error.
void ensure_sodium() noexcept;

}  // namespace hv::crypto::detail
