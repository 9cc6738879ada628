#pragma once
// Checks on Ed25519 point encodings that libsodium does not offer in the form
// strict verification needs: RFC 8032 decompression (canonical y, a square
// for x^2, no "negative zero" x) and small order (order dividing 8).

#include <cstdint>

namespace hv::crypto::detail {

bool ed25519_decompresses(const std::uint8_t* encoding) noexcept;
// Precondition: ed25519_decompresses(encoding).
bool ed25519_has_small_order(const std::uint8_t* encoding) noexcept;
// S below the group order L.
bool ed25519_scalar_is_canonical(const std::uint8_t* scalar) noexcept;

}  // namespace hv::crypto::detail
