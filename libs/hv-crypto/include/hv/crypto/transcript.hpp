#pragma once
// Canonical transcripts: the bytes over which hashes, signatures and
// associated data are computed. A transcript starts with its domain label;
// every variable-length field carries a 64-bit big-endian length, integers
// are fixed-width big-endian, optional values sit behind a presence byte, and
// fixed-width values (identifiers, digests, keys, signatures) are raw.

#include <hv/crypto/bytes.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::crypto {

// Transcript labels in use.
inline constexpr std::string_view kLabelAuditEntry = "hv/audit-entry/v1";
inline constexpr std::string_view kLabelBackupManifest = "hv/backup-manifest/v1";
inline constexpr std::string_view kLabelClinicalFlags = "hv/clinical-flags/v1";
inline constexpr std::string_view kLabelDemographics = "hv/demographics/v1";
inline constexpr std::string_view kLabelDemographicsCommitment = "hv/demographics-commitment/v1";
inline constexpr std::string_view kLabelKeyGrant = "hv/key-grant/v1";
inline constexpr std::string_view kLabelKeySlot = "hv/key-slot/v1";
inline constexpr std::string_view kLabelPatientKeyWrap = "hv/patient-key-wrap/v1";
inline constexpr std::string_view kLabelPatientVersions = "hv/patient-versions/v1";
inline constexpr std::string_view kLabelRecordSignature = "hv/record-signature/v1";
inline constexpr std::string_view kLabelRecordVersion = "hv/record-version/v1";
inline constexpr std::string_view kLabelRecoveryCode = "hv/recovery-code/v1";
inline constexpr std::string_view kLabelSlotHash = "hv/slot-hash/v1";
inline constexpr std::string_view kLabelSlotId = "hv/slot-id/v1";
inline constexpr std::string_view kLabelVersionContent = "hv/version-content/v1";
inline constexpr std::string_view kLabelWitness = "hv/witness/v1";

// A growable byte buffer that only grows at its end. Every append hands the
// writer back, so a transcript is one chain:
//   auto w = begin_canonical(kLabelWitness);
//   w.append_bytes(name).append_u64(seq).append_raw(id.bytes);
// None of the operations fails.
class CanonicalWriter {
 public:
  static constexpr std::size_t kInitialCapacity = 128;

  explicit CanonicalWriter(std::string_view label);

  // Length (u64 big-endian) then the bytes.
  CanonicalWriter& append_bytes(ByteView bytes);
  CanonicalWriter& append_bytes(std::string_view text) { return append_bytes(as_bytes(text)); }
  CanonicalWriter& append_u8(std::uint8_t value);
  CanonicalWriter& append_u32(std::uint32_t value);
  CanonicalWriter& append_u64(std::uint64_t value);
  // Absent: 0x00. Present: 0x01, the length (u64 big-endian), the bytes.
  CanonicalWriter& append_opt_bytes(std::optional<ByteView> bytes);
  CanonicalWriter& append_opt_text(const std::optional<std::string>& text);
  // Fixed-width value, no length.
  CanonicalWriter& append_raw(ByteView bytes);

  ByteView view() const noexcept { return m_buf; }
  const Bytes& bytes() const& noexcept { return m_buf; }
  Bytes take() && noexcept { return std::move(m_buf); }

 private:
  Bytes m_buf;
};

// The same operations as free functions.
CanonicalWriter begin_canonical(std::string_view label);
inline CanonicalWriter& append_canonical_bytes(CanonicalWriter& w, ByteView bytes) {
  return w.append_bytes(bytes);
}
inline CanonicalWriter& append_canonical_bytes(CanonicalWriter& w, std::string_view text) {
  return w.append_bytes(text);
}
inline CanonicalWriter& append_canonical_u8(CanonicalWriter& w, std::uint8_t v) {
  return w.append_u8(v);
}
inline CanonicalWriter& append_canonical_u32(CanonicalWriter& w, std::uint32_t v) {
  return w.append_u32(v);
}
inline CanonicalWriter& append_canonical_u64(CanonicalWriter& w, std::uint64_t v) {
  return w.append_u64(v);
}
inline CanonicalWriter& append_canonical_opt_bytes(CanonicalWriter& w,
                                                   std::optional<ByteView> bytes) {
  return w.append_opt_bytes(bytes);
}
inline CanonicalWriter& append_canonical_raw(CanonicalWriter& w, ByteView bytes) {
  return w.append_raw(bytes);
}

}  // namespace hv::crypto
