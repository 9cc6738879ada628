#pragma once
// The backup manifest: its values, the digest that is signed, its file form
// and the hash of a backup file.

#include <hv/app/core/error.hpp>
#include <hv/crypto/bytes.hpp>
#include <hv/crypto/hash.hpp>
#include <hv/domain/ids.hpp>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace hv::app {

inline constexpr std::string_view kBackupFormat = "halvorium-backup";
inline constexpr std::uint32_t kBackupFormatVersion = 1;
inline constexpr std::size_t kMaxManifestSize = 65'536;
inline constexpr std::string_view kManifestFileName = "manifest.json";
inline constexpr std::string_view kBackupDatabaseFileName = "vault.db";
inline constexpr std::string_view kBackupHeaderFileName = "vault.header";

struct BackupManifest {
  std::string id;
  domain::VaultId vault_id;
  crypto::Digest32 genesis{};
  std::uint32_t schema_version = 0;
  std::uint64_t header_generation = 0;
  std::uint64_t audit_seq = 0;
  crypto::Digest32 audit_hash{};
  domain::StaffId created_by;
  std::uint64_t created_at_ms = 0;
  crypto::FileDigest database;
  crypto::FileDigest header;
  std::array<std::uint8_t, 64> signature{};
  friend bool operator==(const BackupManifest&, const BackupManifest&) = default;
};

// The transcript "hv/backup-manifest/v1" over the values (without the
// signature) and its BLAKE3-256 digest, which is what is signed.
crypto::Bytes backup_manifest_transcript(const BackupManifest& manifest);
crypto::Digest32 hash_backup_manifest(const BackupManifest& manifest);

// The pretty JSON file form; Integrity "cannot encode the backup manifest"
// when the id is not UTF-8 text.
AppResult<std::string> encode_backup_manifest(const BackupManifest& manifest);
// Refuses more than 65,536 bytes, a wrong format or version, missing or
// repeated keys and malformed hex; unknown keys are ignored. No reason given.
std::optional<BackupManifest> decode_backup_manifest(std::string_view bytes);

// The file's size and BLAKE3 digest in 64 KiB reads; Storage (Io).
AppResult<crypto::FileDigest> hash_backup_file(const std::filesystem::path& path);

}  // namespace hv::app
