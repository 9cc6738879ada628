#include <hv/crypto/envelope.hpp>
#include <hv/crypto/transcript.hpp>

#include "secret_access.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace hv::crypto {

Result<Bytes> seal_envelope(const SecretKey32& key, ByteView associated_data, ByteView plaintext) {
  std::array<std::uint8_t, kEnvelopeNonceSize> nonce;
  HV_TRY_VOID(fill_random_bytes(nonce));
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  std::array<std::uint8_t, SecretKey32::kSize> key_copy;
  detail::WipeOnExit wipe_key(key_copy);
  std::memcpy(key_copy.data(), key.data(), key_copy.size());

  WipingBuffer work(plaintext.size() + kEnvelopeTagSize);
  if (!plaintext.empty()) std::memcpy(work.data(), plaintext.data(), plaintext.size());
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          work.data(), &written, work.data(), plaintext.size(), associated_data.data(),
          associated_data.size(), nullptr, nonce.data(), key_copy.data()) != 0 ||
      written != work.size()) {
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  Bytes out;
  out.reserve(kEnvelopeOverhead + plaintext.size());
  out.push_back(kEnvelopeVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), work.begin(), work.end());
  return out;
}

Result<WipingBuffer> open_envelope(const SecretKey32& key, ByteView associated_data,
                                   ByteView envelope) {
  if (envelope.empty()) return hv::fail(CryptoErrorKind::InvalidLength);
  if (envelope[0] != kEnvelopeVersion)
    return hv::fail(CryptoError::unsupported_version(envelope[0]));
  if (envelope.size() < kEnvelopeOverhead) return hv::fail(CryptoErrorKind::InvalidLength);

  std::array<std::uint8_t, SecretKey32::kSize> key_copy;
  detail::WipeOnExit wipe_key(key_copy);
  std::memcpy(key_copy.data(), key.data(), key_copy.size());

  const std::uint8_t* nonce = envelope.data() + 1;
  ByteView body = envelope.subspan(1 + kEnvelopeNonceSize);
  WipingBuffer work = WipingBuffer::copy_of(body);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          work.data(), &plain_len, nullptr, work.data(), work.size(), associated_data.data(),
          associated_data.size(), nonce, key_copy.data()) != 0) {
    // `work` wipes its whole capacity on release.
    return hv::fail(CryptoErrorKind::AuthenticationFailed);
  }
  work.truncate(static_cast<std::size_t>(plain_len));
  return work;
}

Result<SecretKey32> generate_patient_key() { return generate_secret_key(); }

Bytes patient_key_wrap_associated_data(PatientId patient, PatientKeyKind kind,
                                       std::uint32_t generation) {
  CanonicalWriter w(kLabelPatientKeyWrap);
  w.append_raw(patient)
      .append_u8(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1))
      .append_u32(generation);
  return std::move(w).take();
}

Result<Bytes> wrap_patient_key(const SecretKey32& wrapping_key, PatientId patient,
                               PatientKeyKind kind, std::uint32_t generation,
                               const SecretKey32& patient_key) {
  Bytes ad = patient_key_wrap_associated_data(patient, kind, generation);
  return seal_envelope(wrapping_key, ad, patient_key.bytes());
}

Result<SecretKey32> unwrap_patient_key(const SecretKey32& wrapping_key, PatientId patient,
                                       PatientKeyKind kind, std::uint32_t generation,
                                       ByteView wrapped) {
  Bytes ad = patient_key_wrap_associated_data(patient, kind, generation);
  HV_TRY(WipingBuffer plain, open_envelope(wrapping_key, ad, wrapped));
  if (plain.size() != SecretKey32::kSize) return hv::fail(CryptoErrorKind::InvalidLength);
  return load_secret_key(plain.view());
}

}  // namespace hv::crypto
