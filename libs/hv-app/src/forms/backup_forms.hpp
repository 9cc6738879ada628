#pragma once
// The backup manifest (with its file digests), the restore journal and the
// hex readers of the manifest's hashes.

#include <hv/domain/ids.hpp>
#include <hv/json/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app {

struct StoredDigest {
  std::uint64_t size = 0;  // "size"
  std::string blake3;      // "blake3", 64 lower-case hex digits
  friend bool operator==(const StoredDigest&, const StoredDigest&) = default;
};

struct StoredManifest {
  std::string format;                   // "format" ("halvorium-backup")
  std::uint32_t version = 0;            // "version" (1)
  std::string id;                       // "id", the backup's name
  domain::VaultId vault_id;             // "vaultId"
  std::string genesis;                  // "genesis", 64 hex
  std::uint32_t schema_version = 0;     // "schemaVersion"
  std::uint64_t header_generation = 0;  // "headerGeneration"
  std::uint64_t audit_seq = 0;          // "auditSeq"
  std::string audit_hash;               // "auditHash", 64 hex
  domain::StaffId created_by;           // "createdBy"
  std::uint64_t created_at_ms = 0;      // "createdAtMs"
  StoredDigest database;                // "database"
  StoredDigest header;                  // "header"
  std::string signature;                // "signature", 128 hex
  friend bool operator==(const StoredManifest&, const StoredManifest&) = default;
};

// The restore journal.
struct Journal {
  std::optional<std::string> replaced;  // "replaced"
  friend bool operator==(const Journal&, const Journal&) = default;
};

// The form only: keys, value kinds, presence (no check of format, version or
// the hex texts). Unknown keys are refused unless `unknown` says Skip (the
// reader of backups skips them).
json::Result<StoredManifest> decode_stored_manifest(
    std::string_view bytes, json::UnknownKeys unknown = json::UnknownKeys::Reject);
json::Result<StoredDigest> decode_stored_digest(json::Reader& r);
json::Result<StoredDigest> decode_stored_digest_skipping_unknown(json::Reader& r);
json::Result<Journal> decode_restore_journal(std::string_view bytes);

// The members "size" and "blake3" of an open digest object.
void encode_stored_digest_fields(json::Writer& w, const StoredDigest& digest);
// The member "createdBy" with the 36-character lower-case UUID.
void encode_manifest_created_by(json::Writer& w, const domain::StaffId& created_by);
// The whole manifest, pretty, without a trailing newline.
std::string encode_stored_manifest(const StoredManifest& manifest);
// The journal, compact.
std::string encode_restore_journal(const Journal& journal);

// Exactly 64 (128) hex digits of either case, else none.
std::optional<std::array<std::uint8_t, 32>> parse_hex_32(std::string_view text);
std::optional<std::array<std::uint8_t, 64>> parse_hex_64(std::string_view text);

}  // namespace hv::app
