/*
 * Seals and opens versioned envelopes, and wraps patient keys as envelopes whose associated data
 * names the patient, key kind and generation. Sealing lays out version, nonce, ciphertext and tag
 * in one buffer; opening checks the framing first and then authenticates before handing out
 * plaintext. Wrapping and unwrapping build the associated data through the same function, so both
 * sides must be given identical values.
 */
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/transcript.hpp>

#include "secret_access.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace hv::crypto {

Result<Envelope> seal_envelope(const SecretKey32& key, ByteView associated_data,
                               ByteView plaintext) {
  detail::ensure_sodium();
  std::array<std::uint8_t, kEnvelopeNonceSize> nonce;
  // A fresh nonce for each call makes equal plaintexts seal differently; repeating one under the
  // same key would break the cipher's guarantees. If randomness fails, the call ends before any
  // plaintext is copied.
  HV_TRY_VOID(fill_random_bytes(nonce));
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) {
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  std::array<std::uint8_t, SecretKey32::kSize> key_copy;
  // The guard stands ahead of the copy so that every later return, including the failures, is
  // covered.
  detail::WipeOnExit wipe_key(key_copy);
  std::memcpy(key_copy.data(), key.data(), key_copy.size());

  // The envelope itself is the working buffer: the plaintext is copied to
  // its place behind the version byte and nonce and encrypted there, the tag
  // appended behind it. Should the cipher refuse, the copy is wiped.
  Bytes out;
  // Reserving the final size up front keeps the inserts and the resize below from reallocating,
  // which would leave plaintext behind in a freed block. A 32-byte plaintext needs 41 + 32 = 73
  // bytes.
  out.reserve(kEnvelopeOverhead + plaintext.size());
  out.push_back(kEnvelopeVersion);
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), plaintext.begin(), plaintext.end());
  out.resize(kEnvelopeOverhead + plaintext.size());  // room for the tag
  std::uint8_t* body = out.data() + 1 + kEnvelopeNonceSize;
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(body, &written, body, plaintext.size(),
                                                 associated_data.data(), associated_data.size(),
                                                 nullptr, nonce.data(), key_copy.data()) != 0 ||
      written != plaintext.size() + kEnvelopeTagSize) {
    secure_wipe(out.data(), out.size());
    return hv::fail(CryptoErrorKind::InvalidLength);
  }
  return out;
}

Result<WipingBuffer> open_envelope(const SecretKey32& key, ByteView associated_data,
                                   ByteView envelope) {
  detail::ensure_sodium();
  if (envelope.empty()) return hv::fail(CryptoErrorKind::InvalidLength);
  // Tested before the minimum length, so a single byte 2 is reported as an unsupported version,
  // not as a bad length.
  if (envelope[0] != kEnvelopeVersion)
    return hv::fail(CryptoError::unsupported_version(envelope[0]));
  // From here the body holds at least the 16-byte tag, so the subtraction that gives the plaintext
  // size can't wrap around.
  if (envelope.size() < kEnvelopeOverhead) return hv::fail(CryptoErrorKind::InvalidLength);

  std::array<std::uint8_t, SecretKey32::kSize> key_copy;
  detail::WipeOnExit wipe_key(key_copy);
  std::memcpy(key_copy.data(), key.data(), key_copy.size());

  const std::uint8_t* nonce = envelope.data() + 1;
  ByteView body = envelope.subspan(1 + kEnvelopeNonceSize);
  // Decrypted straight from the envelope into the caller's wiping buffer;
  // the tag is verified before any plaintext is written.
  const std::size_t plain_size = body.size() - kEnvelopeTagSize;
  // A 41-byte envelope holds an empty plaintext; one byte is still requested for it, and the
  // truncation after decryption brings the size back to 0.
  WipingBuffer plain(plain_size == 0 ? 1 : plain_size);
  unsigned long long plain_len = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          plain.data(), &plain_len, nullptr, body.data(), body.size(), associated_data.data(),
          associated_data.size(), nonce, key_copy.data()) != 0) {
    // `plain` wipes its whole capacity on release.
    return hv::fail(CryptoErrorKind::AuthenticationFailed);
  }
  plain.truncate(static_cast<std::size_t>(plain_len));
  return plain;
}

Result<SecretKey32> generate_patient_key() { return generate_secret_key(); }

Bytes patient_key_wrap_associated_data(PatientId patient, PatientKeyKind kind,
                                       std::uint32_t generation) {
  CanonicalWriter w(kLabelPatientKeyWrap);
  // The kind is stored as its value plus one: Demographics gives 1, Clinical 2. The total is 8 +
  // 22 for the label and its length, then 16 + 1 + 4, making 51 bytes. Changing order or widths
  // would make existing wrapped keys fail to open.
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
  // Rebuilt from the arguments because the envelope doesn't store it; another patient, kind or
  // generation ends in AuthenticationFailed.
  Bytes ad = patient_key_wrap_associated_data(patient, kind, generation);
  HV_TRY(WipingBuffer plain, open_envelope(wrapping_key, ad, wrapped));
  // Authentication doesn't settle the length, since an envelope can seal a plaintext of another
  // size under the same key and associated data.
  if (plain.size() != SecretKey32::kSize) return hv::fail(CryptoErrorKind::InvalidLength);
  return load_secret_key(plain.view());
}

}  // namespace hv::crypto
