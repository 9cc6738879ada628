// Fuzzes the openers of key slots and key grants with hostile bytes.
//
// Byte 0 picks the path:
//   0: the rest is a slot plaintext, sealed under a fixed slot key and
//      context, then opened: whatever opens must re-seal and open to the
//      same keys; the rest is also tried as the sealed bytes themselves.
//   1: byte 1 is the grant's key set, then a plaintext sealed with HPKE to a
//      fixed recipient under the info of that key set, then opened; the rest
//      is also tried as a whole grant (32 bytes of enc, then sealed).
//   2: byte 1 picks a recipient text mutation, the rest is a grant as in 1.
#include <hv/app/vault/key_grant.hpp>
#include <hv/app/vault/key_slot.hpp>
#include <hv/crypto/envelope.hpp>
#include <hv/crypto/hpke.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace hv;
using namespace hv::app;

crypto::SecretKey32 key_of(std::uint8_t start) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return std::move(*crypto::load_secret_key(b));
}

const crypto::SecretKey32& slot_key() {
  static const crypto::SecretKey32 k = key_of(0x10);
  return k;
}
const crypto::SecretKey32& recipient_secret() {
  static const crypto::SecretKey32 k = key_of(0xA0);
  return k;
}

KeySlotContext context() {
  KeySlotContext c;
  c.vault_id.uuid.bytes.fill(1);
  c.staff_id.uuid.bytes.fill(2);
  c.slot_id.fill(3);
  c.kdf = {65536, 3, 4};
  return c;
}

domain::VaultId vault_id() { return context().vault_id; }
Genesis genesis() {
  Genesis g{};
  g.fill(4);
  return g;
}
hv::Uuid recipient() {
  hv::Uuid u;
  u.bytes.fill(5);
  return u;
}

void check_slot(crypto::ByteView plain) {
  const KeySlotContext c = context();
  auto sealed = crypto::seal_envelope(slot_key(), key_slot_aad(c), plain);
  if (!sealed) return;
  auto opened = open_key_slot(slot_key(), c, *sealed);
  if (!opened) {
    if (opened.error() == crypto::CryptoErrorKind::AuthenticationFailed) std::abort();
    return;
  }
  // Only a well-formed plaintext opens, and it seals back to the same bytes.
  auto again = seal_key_slot(slot_key(), c, *opened);
  if (!again) std::abort();
  auto reopened = crypto::open_envelope(slot_key(), key_slot_aad(c), *again);
  if (!reopened || !std::ranges::equal(reopened->view(), plain)) std::abort();
}

void check_grant(const store::KeyGrant& grant) {
  auto opened = open_key_grant(vault_id(), genesis(), recipient(), recipient_secret(), grant);
  if (!opened) {
    const AppErrorKind k = opened.error().kind();
    if (k != AppErrorKind::Integrity && k != AppErrorKind::Crypto) std::abort();
    return;
  }
  if (opened->key_set() != grant.keys) std::abort();
  (void)open_clinical_grant(vault_id(), genesis(), recipient(), recipient_secret(), grant);
}

store::KeyGrant grant_from(crypto::ByteView bytes, std::uint8_t keys) {
  store::KeyGrant g;
  g.recipient = domain::format_entity_id(recipient());
  g.keys = keys;
  const std::size_t n = std::min<std::size_t>(32, bytes.size());
  g.enc.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  g.sealed.assign(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end());
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const crypto::ByteView input(data, size);
  switch (data[0] % 3) {
    case 0: {
      check_slot(input.subspan(1));
      (void)open_key_slot(slot_key(), context(), input.subspan(1));
      break;
    }
    case 1: {
      const std::uint8_t keys = data[1];
      const crypto::ByteView plain = input.subspan(2);
      const crypto::PublicKey32 pub = crypto::compute_agreement_public_key(recipient_secret());
      auto sealed = crypto::seal_hpke(pub, key_grant_info(vault_id(), genesis(), recipient(), keys),
                                      {}, plain);
      if (sealed) {
        store::KeyGrant g{domain::format_entity_id(recipient()), keys,
                          crypto::Bytes(sealed->enc.begin(), sealed->enc.end()), sealed->sealed};
        check_grant(g);
      }
      check_grant(grant_from(input.subspan(2), keys));
      break;
    }
    default: {
      store::KeyGrant g = grant_from(input.subspan(2), static_cast<std::uint8_t>(1 + data[1] % 7));
      switch (data[1] >> 5) {
        case 1:
          g.recipient[0] = 'A';
          break;
        case 2:
          g.recipient.pop_back();
          break;
        case 3:
          g.recipient.clear();
          break;
        default:
          break;
      }
      check_grant(g);
      break;
    }
  }
  return 0;
}
