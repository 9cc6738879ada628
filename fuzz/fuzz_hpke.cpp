// Fuzzes the opening of HPKE-sealed key grants read from the vault header.
//
// Input: bytes 0-31 are `enc`, byte 32 the length of the info that follows,
// then the info, then the sealed bytes; one fixed recipient opens them. Every
// refusal must be the one the checks give in their order, and sealing the
// same bytes to the recipient must open again.
#include <hv/crypto/hpke.hpp>
#include <hv/crypto/sign.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace hv::crypto;

const SecretKey32& recipient_secret() {
  static const SecretKey32 secret = [] {
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xA0 + i);
    return std::move(*load_secret_key(bytes));
  }();
  return secret;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 33) return 0;
  const ByteView input(data, size);
  const KeyBytes32 enc(data, 32);
  const std::size_t info_len = std::min<std::size_t>(input[32], size - 33);
  const ByteView info = input.subspan(33, info_len);
  const ByteView sealed = input.subspan(33 + info_len);
  const SecretKey32& secret = recipient_secret();

  auto opened = open_hpke(secret, enc, info, {}, sealed);
  if (opened) {
    if (opened->size() + kHpkeTagSize != sealed.size()) std::abort();
  } else {
    const CryptoError e = opened.error();
    if (sealed.size() < kHpkeTagSize) {
      if (e != CryptoErrorKind::InvalidLength) std::abort();
    } else if (!check_agreement_public_key(enc)) {
      // A low-order `enc` gives an all-zero shared value for every secret.
      if (e != CryptoErrorKind::InvalidPublicKey) std::abort();
    } else if (e != CryptoErrorKind::AuthenticationFailed) {
      std::abort();
    }
  }

  // The sealed bytes as a plaintext, sealed to the recipient under the info.
  const PublicKey32 recipient = compute_agreement_public_key(secret);
  auto grant = seal_hpke(recipient, info, {}, sealed);
  if (!grant || grant->sealed.size() != sealed.size() + kHpkeTagSize) std::abort();
  auto back = open_hpke(secret, grant->enc, info, {}, grant->sealed);
  if (!back || !std::equal(back->begin(), back->end(), sealed.begin(), sealed.end())) {
    std::abort();
  }
  // Bound to the info: one more byte of it must fail.
  Bytes longer(info.begin(), info.end());
  longer.push_back(0);
  auto wrong = open_hpke(secret, grant->enc, longer, {}, grant->sealed);
  if (wrong || wrong.error() != CryptoErrorKind::AuthenticationFailed) std::abort();
  return 0;
}
