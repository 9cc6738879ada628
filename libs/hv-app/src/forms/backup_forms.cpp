/*
 * Reads and writes the JSON of backup manifests and the restore journal, and parses fixed-size hex
 * values. Each form serves both directions, so the keys read and written stay the same. The
 * manifest and digest forms exist once per unknown-key rule, and the readers pick one. Reading
 * reports errors; the writers return plain text or add to a caller's writer.
 */
#include "forms/backup_forms.hpp"
#include <hv/app/forms/json_fields.hpp>
#include <hv/base/hex.hpp>

namespace hv::app {

namespace {

using json::field;
using json::TextCodec;
using json::U32Codec;
using json::U64Codec;
using json::UnknownKeys;

// One description each; the manifest is read refusing or skipping unknown keys (then in its
// digests too).
template <UnknownKeys kUnknown>
constexpr json::Form kDigestForm{"StoredDigest", kUnknown,
                                 field<U64Codec>("size", &StoredDigest::size),
                                 field<TextCodec>("blake3", &StoredDigest::blake3)};

// Passing kUnknown on to both digest fields keeps one rule for the whole manifest. Members are
// listed in the order they are written.
template <UnknownKeys kUnknown>
constexpr json::Form kManifestForm{
    "StoredManifest",
    kUnknown,
    field<TextCodec>("format", &StoredManifest::format),
    field<U32Codec>("version", &StoredManifest::version),
    field<TextCodec>("id", &StoredManifest::id),
    field<IdCodec<domain::VaultId>>("vaultId", &StoredManifest::vault_id),
    field<TextCodec>("genesis", &StoredManifest::genesis),
    field<U32Codec>("schemaVersion", &StoredManifest::schema_version),
    field<U64Codec>("headerGeneration", &StoredManifest::header_generation),
    field<U64Codec>("auditSeq", &StoredManifest::audit_seq),
    field<TextCodec>("auditHash", &StoredManifest::audit_hash),
    field<IdCodec<domain::StaffId>>("createdBy", &StoredManifest::created_by),
    field<U64Codec>("createdAtMs", &StoredManifest::created_at_ms),
    field<json::FormCodec<kDigestForm<kUnknown>>>("database", &StoredManifest::database),
    field<json::FormCodec<kDigestForm<kUnknown>>>("header", &StoredManifest::header),
    field<TextCodec>("signature", &StoredManifest::signature)};

constexpr json::Form kJournalForm{"Journal", UnknownKeys::Reject,
                                  field<json::OptionalCodec<TextCodec>>(
                                      "replaced", &Journal::replaced, json::Presence::Optional)};

// The size comes from the return type, so 32 bytes stand for 64 hex digits. On a failed parse the
// array is dropped, and no partly filled value gets out.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (!hv::parse_hex(text, out)) return std::nullopt;
  return out;
}

}  // namespace

json::Result<StoredDigest> decode_stored_digest(json::Reader& r) {
  return json::read_form(r, kDigestForm<UnknownKeys::Reject>);
}

json::Result<StoredDigest> decode_stored_digest_skipping_unknown(json::Reader& r) {
  return json::read_form(r, kDigestForm<UnknownKeys::Skip>);
}

json::Result<StoredManifest> decode_stored_manifest(std::string_view bytes, UnknownKeys unknown) {
  // The rule is known only at run time but is a template argument of the form, so both versions
  // are instantiated and one is chosen here.
  return json::read_document(bytes, [unknown](json::Reader& r) {
    return unknown == UnknownKeys::Skip ? json::read_form(r, kManifestForm<UnknownKeys::Skip>)
                                        : json::read_form(r, kManifestForm<UnknownKeys::Reject>);
  });
}

json::Result<Journal> decode_restore_journal(std::string_view bytes) {
  return json::read_document(bytes,
                             [](json::Reader& r) { return json::read_form(r, kJournalForm); });
}

// Goes through write_members and not write_form, for callers that write the surrounding object
// themselves.
void encode_stored_digest_fields(json::Writer& w, const StoredDigest& digest) {
  (void)kDigestForm<UnknownKeys::Reject>.write_members(w, digest);
}

// Adds a key and its value, so the writer must already be inside an object.
void encode_manifest_created_by(json::Writer& w, const domain::StaffId& created_by) {
  w.key("createdBy");
  write_json_uuid(w, created_by.uuid);
}

// Includes the signature as the struct holds it. Unknown keys skipped on reading have no member to
// live in, so encoding a decoded manifest does not bring them back.
std::string encode_stored_manifest(const StoredManifest& m) {
  std::string out;
  out.reserve(1024);
  json::Writer w(out, json::Writer::Style::Pretty);
  (void)json::write_form(w, kManifestForm<UnknownKeys::Reject>, m);  // texts and numbers only
  return out;
}

// Compact, unlike the manifest.
std::string encode_restore_journal(const Journal& journal) {
  std::string out;
  json::Writer w(out);
  (void)json::write_form(w, kJournalForm, journal);
  return out;
}

std::optional<std::array<std::uint8_t, 32>> parse_hex_32(std::string_view text) {
  return parse_hex_array<32>(text);
}

std::optional<std::array<std::uint8_t, 64>> parse_hex_64(std::string_view text) {
  return parse_hex_array<64>(text);
}

}  // namespace hv::app
