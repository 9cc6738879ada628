#pragma once
// The hashes that tie stored record versions to the audit log, and the check
// of the stored versions against the versions the log (or a registration of
// seeded patients) vouches for.

#include <hv/app/audit/replay.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/store/repo.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

namespace hv::app {

// BLAKE3-256 of "hv/version-content/v1": version id, envelope (with its
// length), signature.
Hash32 version_content_hash(const store::RecordVersionRow& row);

struct VersionContent {
  hv::Uuid version_id;
  Hash32 content_hash{};
  friend bool operator==(const VersionContent&, const VersionContent&) = default;
};

// BLAKE3-256 of "hv/patient-versions/v1": patient id, count, then each
// (version id, content hash) sorted by version id and then hash. The order in
// which the pairs are given does not matter.
Hash32 patient_versions_digest(const hv::Uuid& patient_id,
                               std::span<const VersionContent> versions);

// BLAKE3-256 of "hv/demographics-commitment/v1": patient id, then the sealed
// demographics exactly as stored (with its length).
Hash32 demographics_commitment(const hv::Uuid& patient_id, crypto::ByteView sealed_demographics);

struct VersionDigest {
  hv::Uuid version_id, record_id, patient_id;
  domain::StaffId author_id;
  std::optional<hv::Uuid> parent_version_id;
  Hash32 kind_tag{};
  Hash32 content_hash{};
  friend bool operator==(const VersionDigest&, const VersionDigest&) = default;
};

// One digest per row, in the rows' order.
std::vector<VersionDigest> version_digests_of(std::span<const store::RecordVersionRow> rows);

struct VersionCheck {
  std::set<hv::Uuid> tampered_records;   // records the log does not vouch for
  std::set<hv::Uuid> affected_patients;  // their patients, and failed registrations
  std::set<hv::Uuid> vouched_versions;   // unlogged, covered by a registration digest
  std::uint64_t missing_count = 0;       // logged versions that are not stored
  friend bool operator==(const VersionCheck&, const VersionCheck&) = default;
};

// Compares the stored versions with the logged ones and the registrations;
// also checks that each record's versions form one clean chain.
VersionCheck verify_patient_versions(std::span<const VersionDigest> digests,
                                     const std::map<hv::Uuid, RegisteredPatient>& registered,
                                     std::span<const LoggedVersion> logged);

// The ids of the stored versions that a logged version names with the same
// record, patient, author and content hash (change, kind tag and parent are
// not compared).
std::set<hv::Uuid> logged_version_set(std::span<const VersionDigest> digests,
                                      std::span<const LoggedVersion> logged);

}  // namespace hv::app
