#pragma once
// Ed25519 signatures (strict verification), key fingerprints and X25519 key
// agreement.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace hv::crypto {

using PublicKey32 = std::array<std::uint8_t, 32>;
using Signature64 = std::array<std::uint8_t, 64>;
using KeyBytes32 = std::span<const std::uint8_t, 32>;
using SignatureBytes = std::span<const std::uint8_t, 64>;

// An Ed25519 private key: the 32-byte seed and its public key. Move-only; the
// secret half is wiped when released.
class SigningKey {
 public:
  SigningKey(SigningKey&&) noexcept = default;
  SigningKey& operator=(SigningKey&&) noexcept = default;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  ~SigningKey() = default;

  // The seed, by reference (callers keep it sealed in key slots).
  KeyBytes32 seed() const noexcept { return KeyBytes32(m_keypair.data(), 32); }
  PublicKey32 public_key() const noexcept;

 private:
  friend SigningKey load_signing_key(KeyBytes32 seed);
  friend Signature64 sign_message(const SigningKey& key, ByteView message);
  SigningKey() : m_keypair(64) {}
  WipingBuffer m_keypair;  // seed || public key, libsodium's secret-key layout
};

// An Ed25519 public key known to decompress to a point not of small order.
struct VerifyingKey {
  PublicKey32 bytes{};
  friend bool operator==(const VerifyingKey&, const VerifyingKey&) = default;
};

Result<SigningKey> generate_signing_key();
SigningKey load_signing_key(KeyBytes32 seed);
// Deterministic pure Ed25519 over exactly `message`.
Signature64 sign_message(const SigningKey& key, ByteView message);

// InvalidPublicKey when the bytes do not decompress or the point has small order.
Result<VerifyingKey> parse_verifying_key(KeyBytes32 public_key);

// InvalidPublicKey when the key does not decompress; InvalidSignature for a
// non-canonical S, an R that does not decompress, a small-order R or key, or
// a failing cofactorless equation (compared on encodings).
Result<void> verify_signature(KeyBytes32 public_key, ByteView message, SignatureBytes signature);

// First 8 bytes of BLAKE3(key) as "1a2b:3c4d:5e6f:7a8b".
std::string format_key_fingerprint(KeyBytes32 public_key);

// 32 random bytes for an X25519 secret.
Result<SecretKey32> generate_agreement_secret();
// X25519 of the secret with the base point (clamping applied).
PublicKey32 compute_agreement_public_key(const SecretKey32& secret);
// False for keys of low order (on the curve or its twist).
bool check_agreement_public_key(KeyBytes32 public_key);

}  // namespace hv::crypto
