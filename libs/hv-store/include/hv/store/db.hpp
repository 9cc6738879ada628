#pragma once
// The vault database connection: a raw-keyed, hardened and migrated SQLCipher
// connection, and the raw key it is opened with.

#include <hv/crypto/secret.hpp>
#include <hv/store/error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

struct sqlite3;

namespace hv::store {

// The raw 32-byte key of one vault database: a secret key holder (its own
// heap block, wiped when dropped, move-only, never printed) under the name
// the store's operations take.
class DatabaseKey {
 public:
  static constexpr std::size_t kSize = crypto::SecretKey32::kSize;

  explicit DatabaseKey(crypto::SecretKey32 key) noexcept : m_key(std::move(key)) {}

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return m_key.bytes(); }

 private:
  crypto::SecretKey32 m_key;
};

// Moves the 32 bytes into a new holder: they are copied and the caller's
// buffer is overwritten with zeros.
DatabaseKey wrap_database_key(std::span<std::uint8_t, 32> bytes);
// A holder with a copy of the key's bytes (the key itself stays with the
// caller).
DatabaseKey wrap_database_key(const crypto::SecretKey32& key);
// 32 bytes from the operating system's random source; RandomUnavailable when
// the source fails.
Result<DatabaseKey> generate_database_key();

// One open engine connection that passed keying, hardening, the key check,
// the read-back of every setting and the schema migration. Move-only; closing
// is dropping it. Used by one thread at a time.
class VaultDb {
 public:
  VaultDb(VaultDb&& other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
  VaultDb& operator=(VaultDb&& other) noexcept;
  VaultDb(const VaultDb&) = delete;
  VaultDb& operator=(const VaultDb&) = delete;
  ~VaultDb();

  // Runs a fixed batch of statements, such as "BEGIN IMMEDIATE", "COMMIT" or
  // "ROLLBACK". Never pass text built from outside input.
  Result<void> execute(const char* sql);
  Result<void> begin_immediate() { return execute("BEGIN IMMEDIATE"); }
  Result<void> commit() { return execute("COMMIT"); }
  // Sends ROLLBACK when a transaction is open; its own failure is ignored.
  void rollback_if_open() noexcept;
  // True while a transaction is open (the connection is not in autocommit
  // mode).
  bool in_transaction() const noexcept;
  // The engine's data version of this connection: it changes between two
  // calls when another connection committed in between.
  Result<std::uint64_t> data_version();

 private:
  friend struct VaultDbAccess;
  explicit VaultDb(sqlite3* db) noexcept : m_db(db) {}
  sqlite3* m_db;
};

// Opens (creating when missing), keys, hardens, checks, verifies and
// migrates the database file at `path`. RemoteLocation for a network or URI
// location (nothing is opened), WrongKey when the key does not open the file.
Result<VaultDb> open_vault_db(const std::filesystem::path& path, const DatabaseKey& key);
// The same for a database file that must already exist: nothing is created
// when it is missing (Io with no_such_file_or_directory).
Result<VaultDb> open_existing_vault_db(const std::filesystem::path& path, const DatabaseKey& key);
// The same for a database file that must already exist, opened read-only
// (no write of any kind, the schema already current): a second connection
// that reads beside the vault's own one.
Result<VaultDb> open_vault_db_reader(const std::filesystem::path& path, const DatabaseKey& key);
// The same for a private in-memory database, without the journal settings.
Result<VaultDb> open_memory_db(const DatabaseKey& key);

}  // namespace hv::store
