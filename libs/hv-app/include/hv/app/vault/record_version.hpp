#pragma once
// Record kind tags and record version envelopes: a version's metadata stays
// readable for ordering and indexing, but is bound to the sealed payload as
// associated data and signed by the author; the kind is stored only as a
// keyed tag. Pure functions.

#include <hv/app/audit/replay.hpp>
#include <hv/app/core/error.hpp>
#include <hv/base/types.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/crypto/sign.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/records.hpp>
#include <hv/store/repo.hpp>

#include <array>
#include <cstdint>
#include <optional>

namespace hv::app {

struct RecordKindTag {
  domain::RecordKind kind{};
  store::Bytes32 tag{};
  friend bool operator==(const RecordKindTag&, const RecordKindTag&) = default;
};
// Seven entries in kind order.
using RecordKindTags = std::array<RecordKindTag, 7>;

struct VersionParent {
  hv::Uuid version_id;
  store::Bytes32 hash{};  // BLAKE3-256 of the parent version's signature
};

struct RecordVersionHeader {
  hv::Uuid version_id;
  hv::Uuid record_id;
  hv::Uuid patient_id;
  domain::StaffId author_id;
  std::uint64_t hlc_wall_ms = 0;
  std::uint32_t hlc_counter = 0;
  std::uint32_t key_epoch = 0;
  domain::RecordKind kind{};
  std::optional<VersionParent> parent;
};

struct OpenedRecordVersion {
  domain::Change change;
  domain::ClinicalRecord record;
  hv::Uuid version_id;
  hv::Uuid record_id;
  hv::Uuid patient_id;
  domain::StaffId author_id;
  hv::Timestamp recorded_at;
  std::uint64_t hlc_wall_ms = 0;
  std::uint32_t hlc_counter = 0;
  std::optional<hv::Uuid> parent_version_id;
  bool signature_valid = false;
};

// The seven tags under a tag key: BLAKE3 keyed hashes of the kind names.
RecordKindTags hash_record_kind_names(const crypto::SecretKey32& tag_key);
// The tag key is HKDF of the clinical key under "halvorium/v1/record-kind-tag".
AppResult<RecordKindTags> derive_record_kind_tags(const crypto::SecretKey32& clinical_key);
// The kind's tag, 32 zero bytes when the table lacks it.
store::Bytes32 find_record_kind_tag(const RecordKindTags& tags, domain::RecordKind kind);

// The transcript "hv/record-version/v1" of a header: the envelope's
// associated data and part of the signed message.
crypto::Bytes record_version_transcript(const RecordVersionHeader& header);
// BLAKE3-256 of a signature: how a version names its parent.
store::Bytes32 hash_parent_signature(const store::Bytes64& signature);
// May a member of `role` write records of `kind`?
bool role_may_write_kind(domain::Role role, domain::RecordKind kind) noexcept;

AppResult<store::RecordVersionRow> seal_record_version(
    const crypto::SecretKey32& clinical_key, const RecordKindTags& tags,
    const crypto::SigningKey& author_key, const RecordVersionHeader& header,
    hv::Timestamp recorded_at, const domain::Change& change, const domain::ClinicalRecord& record);

AppResult<OpenedRecordVersion> open_record_version(
    const crypto::SecretKey32& clinical_key, const RecordKindTags& tags,
    const StaffRegistry& staff_registry, const store::RecordVersionRow& row,
    const std::optional<store::Bytes32>& expected_parent_hash);

}  // namespace hv::app
