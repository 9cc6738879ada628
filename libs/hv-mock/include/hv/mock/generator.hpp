#pragma once
// The demo dataset generator: from a 64-bit seed and the current time, the
// staff and the patients of a demo vault, with their clinical histories.
//
// A pure function: no input or output, no operating-system randomness. Every
// choice, every identifier included, comes from one seeded generator, so one
// seed and one current time give one dataset, byte for byte; a later current
// time makes the same choices and moves only the times (and the calendar
// dates derived from them).

#include <hv/base/types.hpp>
#include <hv/domain/demographics.hpp>
#include <hv/domain/ids.hpp>
#include <hv/domain/records.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hv::mock {

// The eight ASCII letters "HALVORIM" read as a big-endian number.
inline constexpr std::uint64_t kDemoSeed = 0x48414C564F52494DULL;
inline constexpr std::size_t kDemoPatientCount = 120;

struct DemoConfig {
  hv::Timestamp now;  // every generated time lies at or before it
  std::uint64_t seed = kDemoSeed;
  std::size_t count = kDemoPatientCount;
};

struct DemoStaffMember {
  std::string username;      // normalised
  std::string display_name;  // given name and surname
  domain::StaffId id;        // drawn from the generator
  domain::Role role{};
  std::optional<domain::Department> department;  // none only for the administrator
  // Set for the four demo accounts that can sign in; none for the generated
  // staff, who only author records. Demo passphrases are shown on the
  // sign-in screen of a demo vault, so they are no secret.
  std::optional<std::string> passphrase;
  friend bool operator==(const DemoStaffMember&, const DemoStaffMember&) = default;
};

struct DemoRecordVersion {
  domain::Change change;          // created first, then amended or entered in error
  domain::ClinicalRecord record;  // the whole record as of this version
  domain::StaffId author;
  hv::Timestamp recorded_at;  // never after `now`
  friend bool operator==(const DemoRecordVersion&, const DemoRecordVersion&) = default;
};

struct DemoRecord {
  hv::Uuid id;
  std::vector<DemoRecordVersion> versions;  // oldest first, never empty
  friend bool operator==(const DemoRecord&, const DemoRecord&) = default;
};

struct DemoPatient {
  hv::Uuid id;
  domain::Demographics demographics;  // department = the patient's class
  std::vector<DemoRecord> records;    // in creation order
  friend bool operator==(const DemoPatient&, const DemoPatient&) = default;
};

struct DemoDataset {
  // The four demo accounts first, then the nine generated staff members.
  std::vector<DemoStaffMember> staff;
  std::vector<DemoPatient> patients;  // `count` patients in index order
  friend bool operator==(const DemoDataset&, const DemoDataset&) = default;
};

// Always succeeds; needs memory only for the dataset.
DemoDataset generate_demo_dataset(const DemoConfig& config);

}  // namespace hv::mock
