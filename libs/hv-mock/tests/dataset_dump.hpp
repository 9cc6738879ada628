/*
 * Turns a demo dataset into text that can be hashed or compared line by line. The dump walks the
 * staff first, then the patients with their record versions beneath them, and builds the lines
 * from small helpers for numbers, times, dates, optional values and codes. The helpers keep no
 * state and take the elements in the order the dataset holds them, so equal datasets give equal
 * text. The digest test hashes this text, so a changed separator, field order or number format
 * here moves the golden digest even when the generator is untouched.
 */
#pragma once
// A complete, stable text form of a demo dataset, one line per staff member,
// patient and record version, for the dataset digest and for readable
// differences when it changes.

#include <hv/mock/generator.hpp>

#include <hv/domain/enums.hpp>
#include <hv/domain/ids.hpp>

#include <cstdio>
#include <string>
#include <type_traits>
#include <variant>

namespace hv::mock::testing {

// Seventeen significant digits tell any two different doubles apart, so a change in the last bit
// shows in the text: 0.1 prints as 0.10000000000000001.
inline std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// The part after the dot is the plain nanosecond count without leading zeros, not a decimal
// fraction: 5 seconds and 7 nanoseconds give 5.7.
inline std::string ts(hv::Timestamp t) {
  return std::to_string(t.secs) + "." + std::to_string(t.nanos);
}

inline std::string date(hv::CivilDate d) {
  return std::to_string(d.year) + "-" + std::to_string(d.month) + "-" + std::to_string(d.day);
}

// An absent value is a bare hyphen while a present string is quoted, so an empty string ('') and a
// string holding a hyphen ('-') stay distinct from no value. A type that is neither string,
// timestamp nor date needs a to_text overload, or the call does not compile.
template <class T>
std::string opt(const std::optional<T>& v) {
  if (!v) return "-";
  if constexpr (std::is_same_v<T, std::string>) {
    return "'" + *v + "'";
  } else if constexpr (std::is_same_v<T, hv::Timestamp>) {
    return ts(*v);
  } else if constexpr (std::is_same_v<T, hv::CivilDate>) {
    return date(*v);
  } else {
    return std::string(domain::to_text(*v));
  }
}

inline std::string coding(const domain::Coding& c) {
  return std::string(domain::to_text(c.system)) + ":" + c.code + ":" + c.display + ":" +
         c.display_en;
}

inline std::string record_text(const domain::ClinicalRecord& record) {
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, domain::Condition>) {
          return "condition|" + coding(r.code) + "|" +
                 std::string(domain::to_text(r.clinical_status)) + "|" + opt(r.onset) + "|" +
                 opt(r.severity) + "|" + opt(r.note);
        } else if constexpr (std::is_same_v<T, domain::Allergy>) {
          return "allergy|" + r.substance + "|" + std::string(domain::to_text(r.category)) + "|" +
                 opt(r.reaction) + "|" + std::string(domain::to_text(r.severity)) + "|" +
                 std::string(domain::to_text(r.criticality));
        } else if constexpr (std::is_same_v<T, domain::Medication>) {
          return "medication|" + r.name + "|" + r.dose + "|" +
                 std::string(domain::to_text(r.route)) + "|" + r.frequency + "|" +
                 std::string(domain::to_text(r.status)) + "|" + (r.critical ? "critical" : "-") +
                 "|" + date(r.start) + "|" + opt(r.end) + "|" + opt(r.indication);
        } else if constexpr (std::is_same_v<T, domain::Observation>) {
          return "observation|" + coding(r.code) + "|" + std::string(domain::to_text(r.category)) +
                 "|" + num(r.value) + "|" + r.unit + "|" + ts(r.effective_at);
        } else if constexpr (std::is_same_v<T, domain::ClinicalNote>) {
          return "note|" + std::string(domain::to_text(r.note_type)) + "|" + r.title + "|" + r.text;
        } else if constexpr (std::is_same_v<T, domain::Encounter>) {
          return "encounter|" + std::string(domain::to_text(r.encounter_class)) + "|" +
                 std::string(domain::to_text(r.department)) + "|" + ts(r.start) + "|" + opt(r.end) +
                 "|" + r.reason;
        } else {
          // This branch takes what the tests above let through, the triage assessment. A further
          // kind of record without these fields would fail to compile here.
          return "triage|" + std::string(domain::to_text(r.category)) + "|" + r.chief_complaint +
                 "|" + opt(r.mechanism) + "|" + ts(r.assessed_at);
        }
      },
      record);
}

inline std::string change_text(const domain::Change& change) {
  if (const auto* a = std::get_if<domain::Amended>(&change)) return "amended:" + a->reason;
  if (const auto* e = std::get_if<domain::EnteredInError>(&change)) {
    return "enteredInError:" + e->reason;
  }
  // A change that is neither an amendment nor a retraction has no reason to print.
  return "created";
}

inline std::string dump(const DemoDataset& dataset) {
  std::string out;
  for (const DemoStaffMember& m : dataset.staff) {
    out += "staff|" + domain::format_entity_id(m.id) + "|" + m.username + "|" + m.display_name +
           "|" + std::string(domain::to_text(m.role)) + "|" + opt(m.department) + "|" +
           opt(m.passphrase) + "\n";
  }
  for (const DemoPatient& p : dataset.patients) {
    const domain::Demographics& d = p.demographics;
    out += "patient|" + domain::format_entity_id(p.id) + "|" + d.family_name + "|" + d.given_name +
           "|" + opt(d.patronymic) + "|" + date(d.birth_date) + "|" +
           std::string(domain::to_text(d.sex)) + "|" + std::string(domain::to_text(d.department));
    for (const auto& id : d.identifiers) {
      out += "|" + std::string(domain::to_text(id.system)) + "=" + id.value;
    }
    out += "|" + opt(d.phone);
    // Address, blood type and emergency contact add no column when absent, unlike the phone, which
    // leaves a hyphen, so columns after the phone have no fixed position.
    if (d.address) out += "|" + d.address->oblast + "/" + d.address->city + "/" + d.address->street;
    if (d.blood_type) {
      out += "|" + std::string(domain::to_text(d.blood_type->group)) +
             std::string(domain::to_text(d.blood_type->rh));
    }
    if (d.emergency_contact) {
      out += "|" + d.emergency_contact->name + "/" + d.emergency_contact->relationship + "/" +
             d.emergency_contact->phone;
    }
    out += "\n";
    for (const DemoRecord& r : p.records) {
      for (const DemoRecordVersion& v : r.versions) {
        // The record id is repeated for each version, in stored order, so an amended record shows
        // as two neighbouring lines with the same id.
        out += "  " + domain::format_entity_id(r.id) + "|" + change_text(v.change) + "|" +
               domain::format_entity_id(v.author) + "|" + ts(v.recorded_at) + "|" +
               record_text(v.record) + "\n";
      }
    }
  }
  return out;
}

}  // namespace hv::mock::testing
