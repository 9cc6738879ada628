/*
 * Hashes stored record versions and checks them against two independent witnesses: the entries of
 * the log and the digests held in patient registrations. Rows are first reduced to VersionDigest
 * values, whose content hash is recomputed from the row's own bytes. verify_patient_versions then
 * compares these with the log, looks for logged versions that are gone, checks how the versions of
 * a record fit together, and lets a registration vouch for what the log does not list. Differences
 * are not returned as errors; they collect as sets of records and patients in one VersionCheck.
 */
#include <hv/app/session/version_hashes.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/crypto/transcript.hpp>

#include <algorithm>

namespace hv::app {

// The label goes in first, here and in the two hashes below, so equal bytes hashed for different
// purposes do not give the same input. The row's other columns, such as its parent and kind tag,
// are not part of this hash.
Hash32 version_content_hash(const store::RecordVersionRow& row) {
  crypto::CanonicalWriter w(crypto::kLabelVersionContent);
  w.append_raw(row.version_id).append_bytes(row.envelope).append_raw(row.signature);
  return crypto::hash_bytes(w.view());
}

Hash32 patient_versions_digest(const hv::Uuid& patient_id,
                               std::span<const VersionContent> versions) {
  // Works on a sorted copy, so the digest depends on which versions are given and not on their
  // order. Rows read in another order still match the registered value.
  std::vector<VersionContent> sorted(versions.begin(), versions.end());
  std::sort(sorted.begin(), sorted.end(), [](const VersionContent& a, const VersionContent& b) {
    // The content hash breaks ties, so even entries that share a version id have one fixed order.
    if (a.version_id != b.version_id) return a.version_id < b.version_id;
    return a.content_hash < b.content_hash;
  });
  crypto::CanonicalWriter w(crypto::kLabelPatientVersions);
  // The count precedes the pairs: two versions give the patient id, 2, then id and hash twice. An
  // empty list still yields a digest, bound to the patient and the count 0, which
  // verify_patient_versions relies on.
  w.append_raw(patient_id.bytes).append_u64(sorted.size());
  for (const VersionContent& v : sorted)
    w.append_raw(v.version_id.bytes).append_raw(v.content_hash);
  return crypto::hash_bytes(w.view());
}

Hash32 demographics_commitment(const hv::Uuid& patient_id, crypto::ByteView sealed_demographics) {
  crypto::CanonicalWriter w(crypto::kLabelDemographicsCommitment);
  w.append_raw(patient_id.bytes).append_bytes(sealed_demographics);
  return crypto::hash_bytes(w.view());
}

std::vector<VersionDigest> version_digests_of(std::span<const store::RecordVersionRow> rows) {
  std::vector<VersionDigest> out;
  out.reserve(rows.size());
  for (const store::RecordVersionRow& row : rows) {
    VersionDigest d;
    d.version_id = hv::Uuid{row.version_id};
    d.record_id = hv::Uuid{row.record_id};
    d.patient_id = hv::Uuid{row.patient_id};
    d.author_id = domain::StaffId{hv::Uuid{row.author_id}};
    // A row without a parent leaves the field empty, and verify_patient_versions counts such a
    // version as a root.
    if (row.parent_version_id) d.parent_version_id = hv::Uuid{*row.parent_version_id};
    d.kind_tag = row.kind_tag;
    d.content_hash = version_content_hash(row);
    out.push_back(d);
  }
  return out;
}

namespace {

// Compares the fields that a digest and a log entry are matched on. The version id is left out
// because both callers have already looked the entry up by it.
bool agrees(const VersionDigest& d, const LoggedVersion& l) {
  return d.record_id == l.record_id && d.patient_id == l.patient_id && d.author_id == l.author_id &&
         d.content_hash == l.content_hash;
}

}  // namespace

VersionCheck verify_patient_versions(std::span<const VersionDigest> digests,
                                     const std::map<hv::Uuid, RegisteredPatient>& registered,
                                     std::span<const LoggedVersion> logged) {
  VersionCheck check;
  // 1. The later of two logged entries with one version id counts.
  std::map<hv::Uuid, const LoggedVersion*> by_version;
  for (const LoggedVersion& l : logged) by_version[l.version_id] = &l;

  // 2. Stored versions against the log.
  std::set<hv::Uuid> present;
  // Both maps are filled together under the same patient, so a patient found in one is also in the
  // other; step 5 depends on that.
  std::map<hv::Uuid, std::vector<VersionContent>> unlogged;  // by patient
  std::map<hv::Uuid, std::vector<hv::Uuid>> unlogged_records;
  for (const VersionDigest& d : digests) {
    present.insert(d.version_id);
    const auto it = by_version.find(d.version_id);
    if (it != by_version.end()) {
      if (!agrees(d, *it->second)) {
        check.tampered_records.insert(d.record_id);
        check.affected_patients.insert(d.patient_id);
        // The row and the log may name different patients, so both are marked; otherwise the
        // patient a version was moved away from would go unnoticed.
        check.affected_patients.insert(it->second->patient_id);
      }
    } else {
      unlogged[d.patient_id].push_back({d.version_id, d.content_hash});
      unlogged_records[d.patient_id].push_back(d.record_id);
    }
  }

  // 3. Logged versions that are not stored.
  for (const auto& [version_id, l] : by_version) {
    if (present.contains(version_id)) continue;
    ++check.missing_count;
    check.tampered_records.insert(l->record_id);
    check.affected_patients.insert(l->patient_id);
  }

  // 4. Each record's versions: one patient, one kind, one root, a clean chain.
  std::map<hv::Uuid, std::vector<const VersionDigest*>> by_record;
  for (const VersionDigest& d : digests) by_record[d.record_id].push_back(&d);
  for (const auto& [record_id, versions] : by_record) {
    bool consistent = true;
    // Example: A has no parent, and B and C both name A. There is one root, but the second insert
    // of A into parents fails, so the fork makes the record inconsistent.
    std::size_t roots = 0;
    std::set<hv::Uuid> ids, parents;
    for (const VersionDigest* v : versions) ids.insert(v->version_id);
    for (const VersionDigest* v : versions) {
      if (v->patient_id != versions.front()->patient_id) consistent = false;
      if (v->kind_tag != versions.front()->kind_tag) consistent = false;
      if (!v->parent_version_id) {
        ++roots;
        continue;
      }
      if (!parents.insert(*v->parent_version_id).second) consistent = false;
      // A parent has to be a stored version of the same record; one that is absent or belongs to
      // another record fails here.
      if (!ids.contains(*v->parent_version_id)) consistent = false;
    }
    if (roots != 1) consistent = false;
    if (consistent) continue;
    check.tampered_records.insert(record_id);
    // Marks the patient of each version, since the versions may disagree on whose record it is.
    for (const VersionDigest* v : versions) check.affected_patients.insert(v->patient_id);
  }

  // 5. Registrations vouch for the unlogged versions of their patient.
  std::set<hv::Uuid> patients;
  // The union is needed: a registered patient without unlogged versions must still match the
  // digest of an empty list, and a patient with unlogged versions but no registration must still
  // be reported.
  for (const auto& [id, reg] : registered) patients.insert(id);
  for (const auto& [id, list] : unlogged) patients.insert(id);
  for (const hv::Uuid& patient : patients) {
    const auto u = unlogged.find(patient);
    const std::span<const VersionContent> list =
        u == unlogged.end() ? std::span<const VersionContent>() : std::span(u->second);
    const auto reg = registered.find(patient);
    if (reg != registered.end() && patient_versions_digest(patient, list) == reg->second.versions) {
      for (const VersionContent& v : list) check.vouched_versions.insert(v.version_id);
      continue;
    }
    // With a mismatch and no unlogged versions, just the patient is marked, as there is no record
    // to point to.
    check.affected_patients.insert(patient);
    if (u != unlogged.end()) {
      for (const hv::Uuid& record : unlogged_records[patient])
        check.tampered_records.insert(record);
    }
  }
  return check;
}

// Returns the stored versions that some log entry confirms. Here one agreeing entry among several
// with the same id is enough, whereas verify_patient_versions compares with the last one alone.
std::set<hv::Uuid> logged_version_set(std::span<const VersionDigest> digests,
                                      std::span<const LoggedVersion> logged) {
  std::map<hv::Uuid, std::vector<const LoggedVersion*>> by_version;
  for (const LoggedVersion& l : logged) by_version[l.version_id].push_back(&l);
  std::set<hv::Uuid> out;
  for (const VersionDigest& d : digests) {
    const auto it = by_version.find(d.version_id);
    if (it == by_version.end()) continue;
    for (const LoggedVersion* l : it->second) {
      if (agrees(d, *l)) {
        out.insert(d.version_id);
        break;
      }
    }
  }
  return out;
}

}  // namespace hv::app
