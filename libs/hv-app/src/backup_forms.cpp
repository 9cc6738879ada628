/*
 * Reads and writes the JSON forms of the backup manifest and the restore journal, and parses
 * fixed-size hex strings. Decoding is driven by shape tables: read_struct matches a key against a
 * table and passes its index to a callback, which stores the value in the matching member. The
 * order of a table and the indices in its callback therefore have to change together, and the key
 * names have to match those the encoders write. Hashes and the signature stay text here;
 * parse_hex_32 and parse_hex_64 turn such text into bytes.
 */
#include <hv/app/backup_forms.hpp>
#include <hv/app/json_fields.hpp>

#include "form_util.hpp"

namespace hv::app {

using detail::assign;

namespace {

// The position is the index read_stored_digest gets: 0 is size, 1 is blake3.
constexpr json::FieldShape kDigestFields[] = {{"size"}, {"blake3"}};
constexpr json::StructShape kDigestShape{"StoredDigest", kDigestFields, json::UnknownKeys::Reject};
constexpr json::StructShape kDigestShapeSkipping{"StoredDigest", kDigestFields,
                                               json::UnknownKeys::Skip};

// The position of a name is its case number in decode_stored_manifest. A field added in the middle
// shifts every later case.
constexpr json::FieldShape kManifestFields[] = {
    {"format"},        {"version"},          {"id"},       {"vaultId"},   {"genesis"},
    {"schemaVersion"}, {"headerGeneration"}, {"auditSeq"}, {"auditHash"}, {"createdBy"},
    {"createdAtMs"},   {"database"},         {"header"},   {"signature"}};
constexpr json::StructShape kManifestShape{"StoredManifest", kManifestFields,
                                         json::UnknownKeys::Reject};
// Same fields as the strict shape; only the treatment of unknown keys differs.
constexpr json::StructShape kManifestShapeSkipping{"StoredManifest", kManifestFields,
                                                 json::UnknownKeys::Skip};

constexpr json::FieldShape kJournalFields[] = {{"replaced", false}};
constexpr json::StructShape kJournalShape{"Journal", kJournalFields, json::UnknownKeys::Reject};

// Accepts exactly 2 * N hex digits in either case, with no prefix or separators; other input gives
// nullopt and no partial result.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex(std::string_view text) {
  if (text.size() % 2 != 0 || text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < N; ++i) {
    // Two digits make one byte, the high half first: "a7" gives 10 and 7, so (10 << 4) | 7 = 167.
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return out;
}

}  // namespace

namespace {
// Shared by the two public digest decoders and the manifest decoder, so a digest nested in a
// manifest follows the same rule for unknown keys as the manifest itself.
json::Result<StoredDigest> read_stored_digest(json::Reader& r, json::UnknownKeys unknown) {
  StoredDigest d;
  HV_TRY_VOID(json::read_struct(r, unknown == json::UnknownKeys::Skip ? kDigestShapeSkipping : kDigestShape, [&](std::size_t i, json::Reader& rr) {
    return i == 0 ? assign(d.size, json::read_json_u64(rr))
                  : assign(d.blake3, json::read_json_string(rr));
  }));
  return d;
}
}  // namespace

json::Result<StoredDigest> decode_stored_digest(json::Reader& r) {
  return read_stored_digest(r, json::UnknownKeys::Reject);
}

json::Result<StoredDigest> decode_stored_digest_skipping_unknown(json::Reader& r) {
  return read_stored_digest(r, json::UnknownKeys::Skip);
}

// Decodes a whole document. The first error from a field ends the read and is returned in place of
// a manifest. Only JSON types are settled here: the format name, the version and the length of the
// hex texts are not compared with anything.
json::Result<StoredManifest> decode_stored_manifest(std::string_view bytes,
                                                   json::UnknownKeys unknown) {
  return json::read_document(bytes, [unknown](json::Reader& r) -> json::Result<StoredManifest> {
    StoredManifest m;
    const json::StructShape& shape =
        unknown == json::UnknownKeys::Skip ? kManifestShapeSkipping : kManifestShape;
    HV_TRY_VOID(json::read_struct(r, shape,
                                  [&](std::size_t i, json::Reader& rr) -> json::Result<void> {
                                    switch (i) {
                                      case 0:
                                        return assign(m.format, json::read_json_string(rr));
                                      case 1:
                                        return assign(m.version, json::read_json_u32(rr));
                                      case 2:
                                        return assign(m.id, json::read_json_string(rr));
                                      case 3:
                                        return assign(m.vault_id.uuid, read_json_uuid(rr));
                                      case 4:
                                        return assign(m.genesis, json::read_json_string(rr));
                                      case 5:
                                        return assign(m.schema_version, json::read_json_u32(rr));
                                      case 6:
                                        return assign(m.header_generation, json::read_json_u64(rr));
                                      case 7:
                                        return assign(m.audit_seq, json::read_json_u64(rr));
                                      case 8:
                                        return assign(m.audit_hash, json::read_json_string(rr));
                                      case 9:
                                        return assign(m.created_by.uuid, read_json_uuid(rr));
                                      case 10:
                                        return assign(m.created_at_ms, json::read_json_u64(rr));
                                      // The caller's choice is passed down; with a fixed one, an
                                      // unknown key inside a digest would be treated differently
                                      // from one beside it.
                                      case 11:
                                        return assign(m.database, read_stored_digest(rr, unknown));
                                      case 12:
                                        return assign(m.header, read_stored_digest(rr, unknown));
                                      // Index 13, the signature, is the last entry of the table. A
                                      // new field after it would land here too unless it gets its
                                      // own case.
                                      default:
                                        return assign(m.signature, json::read_json_string(rr));
                                    }
                                  }));
    return m;
  });
}

json::Result<Journal> decode_restore_journal(std::string_view bytes) {
  return json::read_document(bytes, [](json::Reader& r) -> json::Result<Journal> {
    Journal j;
    // The index is ignored because the shape has a single field; a second one would need a switch
    // here.
    HV_TRY_VOID(json::read_struct(r, kJournalShape, [&](std::size_t, json::Reader& rr) {
      return assign(j.replaced, json::read_json_optional_string(rr));
    }));
    return j;
  });
}

// Writes only the two members. The caller opens and closes the object around them, as
// encode_stored_manifest does for database and header.
void encode_stored_digest_fields(json::Writer& w, const StoredDigest& digest) {
  w.key("size");
  w.u64_value(digest.size);
  w.key("blake3");
  w.string_value(digest.blake3);
}

void encode_manifest_created_by(json::Writer& w, const domain::StaffId& created_by) {
  w.key("createdBy");
  write_json_uuid(w, created_by.uuid);
}

// Writes the members in the order of kManifestFields, as indented JSON. The signature is written
// as it stands in m; nothing is signed or hashed here.
std::string encode_stored_manifest(const StoredManifest& m) {
  std::string out;
  // Room set aside up front to spare regrowth; a longer manifest still fits, as the string grows
  // on demand.
  out.reserve(1024);
  json::Writer w(out, json::Writer::Style::Pretty);
  w.begin_object();
  w.key("format");
  w.string_value(m.format);
  w.key("version");
  w.u64_value(m.version);
  w.key("id");
  w.string_value(m.id);
  w.key("vaultId");
  write_json_uuid(w, m.vault_id.uuid);
  w.key("genesis");
  w.string_value(m.genesis);
  w.key("schemaVersion");
  w.u64_value(m.schema_version);
  w.key("headerGeneration");
  w.u64_value(m.header_generation);
  w.key("auditSeq");
  w.u64_value(m.audit_seq);
  w.key("auditHash");
  w.string_value(m.audit_hash);
  encode_manifest_created_by(w, m.created_by);
  w.key("createdAtMs");
  w.u64_value(m.created_at_ms);
  w.key("database");
  w.begin_object();
  encode_stored_digest_fields(w, m.database);
  w.end_object();
  w.key("header");
  w.begin_object();
  encode_stored_digest_fields(w, m.header);
  w.end_object();
  w.key("signature");
  w.string_value(m.signature);
  w.end_object();
  return out;
}

// The key is written whether or not journal.replaced holds a value; write_optional_text takes care
// of the empty case.
std::string encode_restore_journal(const Journal& journal) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("replaced");
  detail::write_optional_text(w, journal.replaced);
  w.end_object();
  return out;
}

// For 32-byte values, so the text must have 64 digits; parse_hex_64 below needs 128.
std::optional<std::array<std::uint8_t, 32>> parse_hex_32(std::string_view text) {
  return parse_hex<32>(text);
}

std::optional<std::array<std::uint8_t, 64>> parse_hex_64(std::string_view text) {
  return parse_hex<64>(text);
}

}  // namespace hv::app
