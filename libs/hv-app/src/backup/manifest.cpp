/*
 * Converts a backup manifest between memory, the canonical bytes that are hashed for signing, and
 * the text stored in the backup folder. Signing works on the hash of the canonical bytes, never on
 * the stored text, so the layout of that text does not affect the signature. Decoding checks the
 * form of the fields but does not verify the signature.
 */
#include <hv/app/backup/manifest.hpp>

#include <hv/base/hex.hpp>
#include <hv/base/utf8.hpp>
#include <hv/crypto/transcript.hpp>
#include "forms/backup_forms.hpp"

#include "core/files.hpp"

#include <cerrno>

namespace hv::app {

namespace {

// A 32-byte digest takes 64 hex digits; another length or a bad digit gives nullopt.
std::optional<crypto::FileDigest> read_digest(const StoredDigest& stored) {
  if (stored.blake3.size() != 64) return std::nullopt;
  const auto digest = parse_hex_32(stored.blake3);
  if (!digest) return std::nullopt;
  return crypto::FileDigest{*digest, stored.size};
}

}  // namespace

// Covers each manifest field except the signature, which is computed from it. Order and integer
// widths are part of the signed data: swapping two fields or widening schema_version to 64 bits
// would change the hash, and signatures made earlier would no longer match.
crypto::Bytes backup_manifest_transcript(const BackupManifest& m) {
  auto w = crypto::begin_canonical(crypto::kLabelBackupManifest);
  w.append_bytes(std::string_view(m.id))
      .append_raw(m.vault_id.uuid.bytes)
      .append_raw(m.genesis)
      .append_u32(m.schema_version)
      .append_u64(m.header_generation)
      .append_u64(m.audit_seq)
      .append_raw(m.audit_hash)
      .append_raw(m.created_by.uuid.bytes)
      .append_u64(m.created_at_ms)
      .append_u64(m.database.size)
      .append_raw(m.database.digest)
      .append_u64(m.header.size)
      .append_raw(m.header.digest);
  return std::move(w).take();
}

crypto::Digest32 hash_backup_manifest(const BackupManifest& manifest) {
  return crypto::hash_bytes(backup_manifest_transcript(manifest));
}

AppResult<std::string> encode_backup_manifest(const BackupManifest& m) {
  // JSON text has to be valid UTF-8, and the id is the one free-form string copied in; the digests
  // and the signature are written as hex.
  if (!hv::is_valid_utf8(m.id)) {
    return hv::fail(AppError::integrity("cannot encode the backup manifest"));
  }
  StoredManifest s;
  s.format = std::string(kBackupFormat);
  s.version = kBackupFormatVersion;
  s.id = m.id;
  s.vault_id = m.vault_id;
  s.genesis = to_hex(m.genesis);
  s.schema_version = m.schema_version;
  s.header_generation = m.header_generation;
  s.audit_seq = m.audit_seq;
  s.audit_hash = to_hex(m.audit_hash);
  s.created_by = m.created_by;
  s.created_at_ms = m.created_at_ms;
  s.database = {m.database.size, to_hex(m.database.digest)};
  s.header = {m.header.size, to_hex(m.header.digest)};
  s.signature = to_hex(m.signature);
  return encode_stored_manifest(s);
}

// Returns nullopt for every kind of bad input without saying which. The size is checked before
// parsing, so oversized input costs no parsing work.
std::optional<BackupManifest> decode_backup_manifest(std::string_view bytes) {
  if (bytes.size() > kMaxManifestSize) return std::nullopt;
  // Unknown keys do not stop the decoding. They are not carried into the result either, so a hash
  // computed from it does not cover them.
  auto stored = decode_stored_manifest(bytes, json::UnknownKeys::Skip);
  if (!stored) return std::nullopt;
  // The version must match exactly; older and newer ones are both refused.
  if (stored->format != kBackupFormat || stored->version != kBackupFormatVersion) {
    return std::nullopt;
  }
  const auto genesis = parse_hex_32(stored->genesis);
  const auto audit_hash = parse_hex_32(stored->audit_hash);
  const auto database = read_digest(stored->database);
  const auto header = read_digest(stored->header);
  // A signature of 64 bytes takes 128 hex digits.
  const auto signature =
      stored->signature.size() == 128 ? parse_hex_64(stored->signature) : std::nullopt;
  // All five optionals are tested here, before any of them is dereferenced below.
  if (!genesis || !audit_hash || !database || !header || !signature) return std::nullopt;
  BackupManifest m;
  m.id = std::move(stored->id);
  m.vault_id = stored->vault_id;
  m.genesis = *genesis;
  m.schema_version = stored->schema_version;
  m.header_generation = stored->header_generation;
  m.audit_seq = stored->audit_seq;
  m.audit_hash = *audit_hash;
  m.created_by = stored->created_by;
  m.created_at_ms = stored->created_at_ms;
  m.database = *database;
  m.header = *header;
  m.signature = *signature;
  return m;
}

// A failure while hashing arrives as an error number and is reported in the same form as a failed
// open.
AppResult<crypto::FileDigest> hash_backup_file(const std::filesystem::path& path) {
  HV_TRY(file_detail::Fd fd, file_detail::open_read(path));
  auto digest = crypto::hash_file(fd.release());
  if (!digest) return hv::fail(file_detail::io_error(digest.error()));
  return *digest;
}

}  // namespace hv::app
