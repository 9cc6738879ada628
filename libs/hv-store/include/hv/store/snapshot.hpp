#pragma once
// Whole-database operations: a consistent encrypted snapshot, a copy under a
// new key, and the cipher library's identification.

#include <hv/store/db.hpp>
#include <hv/store/repo.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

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

// What the cipher's own page check found: the pages whose authentication
// failed, in file order, and whether it reported damage that names no page
// (a file whose size is not a whole number of pages).
struct CipherIntegrity {
  std::vector<std::uint32_t> damaged_pages;
  bool other_damage = false;
  bool intact() const noexcept { return damaged_pages.empty() && !other_damage; }
  friend bool operator==(const CipherIntegrity&, const CipherIntegrity&) = default;
};

// Reads every page of the file and checks its authentication code
// ("PRAGMA cipher_integrity_check"). Damage is the answer, not an error.
Result<CipherIntegrity> check_cipher_integrity(VaultDb& db);

}  // namespace hv::store
