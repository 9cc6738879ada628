// Fuzzes the opening of sealed envelopes and wrapped patient keys, the two
// decoders of sealed bytes read back from the vault.
//
// Input: byte 0 picks the operation. Even: open_envelope, byte 1 is the
// length of the associated data that follows, the rest is the envelope.
// Odd: unwrap_patient_key, byte 1 picks the kind (low bit), bytes 2-5 are
// the generation (big-endian), bytes 6-21 the patient, the rest the wrapped
// key. Both run under one fixed key. Every refusal must be the one the
// checks give in their order, and sealing the same bytes again must open.
#include <hv/crypto/envelope.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

namespace {

using namespace hv::crypto;

const SecretKey32& fuzz_key() {
  static const SecretKey32 key = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    return std::move(*load_secret_key(bytes));
  }();
  return key;
}

// The error that open_envelope must report for input it cannot open.
void expect_refusal(ByteView envelope, const CryptoError& e) {
  if (envelope.empty()) {
    if (e != CryptoError(CryptoErrorKind::InvalidLength)) std::abort();
  } else if (envelope[0] != kEnvelopeVersion) {
    if (e != CryptoError::unsupported_version(envelope[0])) std::abort();
  } else if (envelope.size() < kEnvelopeOverhead) {
    if (e != CryptoError(CryptoErrorKind::InvalidLength)) std::abort();
  } else if (e != CryptoError(CryptoErrorKind::AuthenticationFailed)) {
    std::abort();
  }
}

void fuzz_open(ByteView rest) {
  if (rest.empty()) return;
  const std::size_t ad_len = std::min<std::size_t>(rest[0], rest.size() - 1);
  const ByteView ad = rest.subspan(1, ad_len);
  const ByteView envelope = rest.subspan(1 + ad_len);
  const SecretKey32& key = fuzz_key();
  auto opened = open_envelope(key, ad, envelope);
  if (opened) {
    if (opened->size() + kEnvelopeOverhead != envelope.size()) std::abort();
    // Bound to its associated data: one more byte of it must fail.
    Bytes longer(ad.begin(), ad.end());
    longer.push_back(0);
    if (open_envelope(key, longer, envelope)) std::abort();
  } else {
    expect_refusal(envelope, opened.error());
  }
  // The envelope's bytes as a plaintext: seal and open again.
  auto sealed = seal_envelope(key, ad, envelope);
  if (!sealed || sealed->size() != envelope.size() + kEnvelopeOverhead) std::abort();
  auto back = open_envelope(key, ad, *sealed);
  if (!back || !std::equal(back->begin(), back->end(), envelope.begin(), envelope.end())) {
    std::abort();
  }
}

void fuzz_unwrap(ByteView rest) {
  if (rest.size() < 21) return;
  const auto kind = (rest[0] & 1) != 0 ? PatientKeyKind::Clinical : PatientKeyKind::Demographics;
  const std::uint32_t generation = static_cast<std::uint32_t>(rest[1]) << 24 |
                                   static_cast<std::uint32_t>(rest[2]) << 16 |
                                   static_cast<std::uint32_t>(rest[3]) << 8 | rest[4];
  const PatientId patient(rest.data() + 5, 16);
  const ByteView wrapped = rest.subspan(21);
  const SecretKey32& key = fuzz_key();
  auto unwrapped = unwrap_patient_key(key, patient, kind, generation, wrapped);
  if (unwrapped) {
    if (wrapped.size() != kWrappedPatientKeySize) std::abort();
  } else if (unwrapped.error() == CryptoErrorKind::InvalidLength && !wrapped.empty() &&
             wrapped[0] == kEnvelopeVersion && wrapped.size() >= kEnvelopeOverhead) {
    // Opened, but the plaintext is no key: only the envelope's own check
    // could have said AuthenticationFailed, so the length must be wrong.
    if (wrapped.size() == kWrappedPatientKeySize) std::abort();
  } else {
    expect_refusal(wrapped, unwrapped.error());
  }
  // A key wrapped for these coordinates unwraps only for them.
  auto patient_key =
      load_secret_key(wrapped.size() >= 32 ? wrapped.first(32) : ByteView(fuzz_key().bytes()));
  if (!patient_key) std::abort();
  auto sealed = wrap_patient_key(key, patient, kind, generation, *patient_key);
  if (!sealed || sealed->size() != kWrappedPatientKeySize) std::abort();
  auto back = unwrap_patient_key(key, patient, kind, generation, *sealed);
  if (!back ||
      !std::equal(back->bytes().begin(), back->bytes().end(), patient_key->bytes().begin())) {
    std::abort();
  }
  auto other = unwrap_patient_key(key, patient, kind, generation + 1, *sealed);
  if (other || other.error() != CryptoErrorKind::AuthenticationFailed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView input(data, size);
  if ((input[0] & 1) == 0) {
    fuzz_open(input.subspan(1));
  } else {
    fuzz_unwrap(input.subspan(1));
  }
  return 0;
}
