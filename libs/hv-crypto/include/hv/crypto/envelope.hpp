#pragma once
// The sealed envelope (version byte 1, 24-byte random nonce, XChaCha20-Poly1305
// ciphertext and tag) and the wrapping of per-patient keys.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/error.hpp>
#include <hv/crypto/secret.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace hv::crypto {

inline constexpr std::uint8_t kEnvelopeVersion = 1;
inline constexpr std::size_t kEnvelopeNonceSize = 24;
inline constexpr std::size_t kEnvelopeTagSize = 16;
// An envelope is this much longer than its plaintext.
inline constexpr std::size_t kEnvelopeOverhead = 1 + kEnvelopeNonceSize + kEnvelopeTagSize;
// A wrapped patient key: an envelope of 32 bytes.
inline constexpr std::size_t kWrappedPatientKeySize = kEnvelopeOverhead + 32;

// The bytes of a version-1 envelope.
using Envelope = Bytes;

// Seals `plaintext` under `key`, bound to `associated_data` (not stored).
Result<Envelope> seal_envelope(const SecretKey32& key, ByteView associated_data,
                               ByteView plaintext);

// Opens an envelope. Checks, in this order: empty input (InvalidLength), a
// first byte other than 1 (UnsupportedVersion with that byte), shorter than
// 41 bytes (InvalidLength), tag mismatch (AuthenticationFailed).
Result<WipingBuffer> open_envelope(const SecretKey32& key, ByteView associated_data,
                                   ByteView envelope);

// Which of a patient's two keys is wrapped.
enum class PatientKeyKind : std::uint8_t { Demographics = 0, Clinical = 1 };

// A new random patient key (the same as generate_secret_key).
Result<SecretKey32> generate_patient_key();

using PatientId = std::span<const std::uint8_t, 16>;

// The 51-byte associated data of a wrapped patient key.
Bytes patient_key_wrap_associated_data(PatientId patient, PatientKeyKind kind,
                                       std::uint32_t generation);

// The 73-byte envelope of `patient_key` under `wrapping_key`.
Result<Bytes> wrap_patient_key(const SecretKey32& wrapping_key, PatientId patient,
                               PatientKeyKind kind, std::uint32_t generation,
                               const SecretKey32& patient_key);
// The patient key back; a plaintext that is not 32 bytes is InvalidLength.
Result<SecretKey32> unwrap_patient_key(const SecretKey32& wrapping_key, PatientId patient,
                                       PatientKeyKind kind, std::uint32_t generation,
                                       ByteView wrapped);

}  // namespace hv::crypto
