#pragma once
// Readers of the commands' JSON arguments: the three enumeration rules, the clinical record
// argument with its coding, and the argument records of the shell (new member, patient query,
// break-glass request). Each reads one held JSON value (objects held as maps: keys in ascending
// byte order, a repeated key with its last value) and gives the value or the reader's message.
//
//   parse_role_arg({"Admin"}) -> "unknown variant `Admin`, expected one of `doctor`, `nurse`,
//   `admin`"

#include <hv/app/core/summarizer.hpp>
#include <hv/app/session/patients.hpp>
#include <hv/base/result.hpp>
#include <hv/domain/enums.hpp>
#include <hv/domain/records.hpp>
#include <hv/domain/staff.hpp>
#include <hv/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace hv::shell {

// A reader's refusal: the message the dispatcher passes on.
template <class T>
using ArgResult = hv::Result<T, std::string>;

using Language = hv::app::Language;
inline constexpr std::array<std::string_view, 2> kLanguageTexts = {"uk", "en"};

enum class Theme : std::uint8_t { System = 0, Light = 1, Dark = 2 };
inline constexpr std::array<std::string_view, 3> kThemeTexts = {"system", "light", "dark"};

using BreakGlassReason = app::BreakGlassReason;
// The reasons' argument texts (the audit entry writes its own).
inline constexpr std::array<std::string_view, 4> kBreakGlassReasonTexts = {
    "emergencyCare", "consultationRequested", "continuityOfCare", "other"};

// How an error text names the value it met: "null", "boolean `true`", "integer `-3`",
// "floating point `0.5`", "string \"a\\\"b\"", "sequence", "map".
[[nodiscard]] std::string describe_found(const json::Value& value);

// ---- the three enumeration rules ----------------------------------------------------------

// Argument rule: the name as a string, or an object whose only key is the name with the value
// null. Gives the name's position.
[[nodiscard]] ArgResult<std::size_t> read_argument_enum(const json::Value& value,
                                                        std::span<const std::string_view> names);
// Record-content rule: as the argument rule, the single key's value null or {}.
[[nodiscard]] ArgResult<std::size_t> read_record_enum(const json::Value& value,
                                                      std::span<const std::string_view> names);
// Kind-tag rule: a string naming one of the seven kinds.
[[nodiscard]] ArgResult<domain::RecordKind> parse_record_kind_tag(const json::Value& value);

[[nodiscard]] ArgResult<domain::Role> parse_role_arg(const json::Value& value);
// null gives none.
[[nodiscard]] ArgResult<std::optional<domain::Department>> parse_department_arg(
    const json::Value& value);
[[nodiscard]] ArgResult<Language> parse_language_arg(const json::Value& value);
[[nodiscard]] ArgResult<Theme> parse_theme(const json::Value& value);
[[nodiscard]] ArgResult<BreakGlassReason> parse_break_glass_reason(const json::Value& value);

// ---- field names ---------------------------------------------------------------------------

// The position of a key in its field list, or none for a key to skip.
[[nodiscard]] std::optional<std::size_t> identify_condition_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_allergy_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_medication_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_observation_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_note_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_encounter_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_triage_field(std::string_view key) noexcept;
[[nodiscard]] std::optional<std::size_t> identify_coding_field(std::string_view key) noexcept;
// The position of a new member's key, or the unknown-field message.
[[nodiscard]] ArgResult<std::size_t> identify_new_member_field(std::string_view key);

// ---- records -------------------------------------------------------------------------------

[[nodiscard]] ArgResult<domain::Coding> read_coding(const json::Value& value);
// The `record` of add_record and amend_record: shape and JSON types only (validation comes later).
[[nodiscard]] ArgResult<domain::ClinicalRecord> parse_clinical_record_arg(const json::Value& value);

using PatientQuery = app::PatientQuery;

using BreakGlassRequest = app::BreakGlassRequest;

[[nodiscard]] ArgResult<domain::NewMember> read_new_member_arg(const json::Value& value);
[[nodiscard]] ArgResult<PatientQuery> read_patient_query_arg(const json::Value& value);
[[nodiscard]] ArgResult<BreakGlassRequest> read_break_glass_arg(const json::Value& value);

// ---- plain arguments -------------------------------------------------------------------------

[[nodiscard]] ArgResult<hv::Uuid> read_uuid_arg(const json::Value& value);
[[nodiscard]] ArgResult<std::string> read_text_arg(const json::Value& value);
[[nodiscard]] ArgResult<std::uint64_t> read_u64_arg(const json::Value& value);
[[nodiscard]] ArgResult<std::uint32_t> read_u32_arg(const json::Value& value);

}  // namespace hv::shell
