#pragma once
// Whole-database operations: a consistent encrypted snapshot, a copy under a
// new key, and the cipher library's identification.

#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace hv::store {

struct SnapshotFacts {
  std::uint32_t schema_version = 0;
  std::optional<AuditHead> audit_head;  // absent for an empty log
  std::map<std::string, ByteString> meta;
};

struct CipherInfo {
  std::string cipher_version;
  std::string cipher_provider;
  std::string cipher_provider_version;
};

// Writes a compacted copy of the database, encrypted like it, into `target`
// (which must not exist: Io already-exists), flushes it and reads its facts.
Result<SnapshotFacts> vacuum_into_snapshot(VaultDb& db, const std::filesystem::path& target);
// Writes the whole database into `target` (which must not exist) under
// `new_key`, with the same schema version, and flushes it.
Result<void> export_rekeyed(VaultDb& db, const std::filesystem::path& target,
                            const DatabaseKey& new_key);
Result<CipherInfo> read_cipher_info(VaultDb& db);

}  // namespace hv::store
