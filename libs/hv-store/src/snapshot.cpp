#include <hv/store/snapshot.hpp>

#include "file_io.hpp"
#include "sql.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace hv::store {

namespace {

namespace fs = std::filesystem;

Result<void> check_free_target(const fs::path& target) {
  // NUL is valid UTF-8, so it needs its own test: c_str() stops at the first NUL, and lstat would
  // then look at a different path from the one bound into the SQL.
  if (!is_valid_utf8(target.native()) || target.native().find('\0') != std::string::npos) {
    return hv::fail(StoreError(StoreErrorKind::NonUtf8Path));
  }
  struct stat st {};
  // lstat does not follow links, so even a dangling symbolic link counts as an occupied target.
  // When lstat fails the path passes, and a missing parent directory shows up once the file is to
  // be created.
  if (::lstat(target.c_str(), &st) == 0) {
    return hv::fail(StoreError::io(std::make_error_code(std::errc::file_exists)));
  }
  return {};
}

// Opens the new file for writing without creating or truncating it, makes it
// readable by the user alone (the engine created it under the umask) and
// flushes it to stable storage.
Result<void> flush_existing_file(const fs::path& target) {
  HV_TRY(hv::UniqueFd fd, io(hv::open_file(target, O_WRONLY | O_NOFOLLOW)));
  if (::fchmod(fd.get(), 0600) != 0) return hv::fail(StoreError::io(hv::errno_error(errno)));
  // The descriptor is closed before either result is looked at. A sync error is reported ahead of
  // a close error.
  const auto synced = hv::sync_file(fd.get());
  const auto closed = fd.close();
  if (!synced) return hv::fail(StoreError::io(synced.error()));
  return io(closed);
}

// Expects the file to be attached as "snapshot". Each query has its own block so that its
// statement is finalised before the caller detaches; SQLite refuses to detach a database that a
// statement is still reading.
Result<SnapshotFacts> read_snapshot_facts(sqlite3* db) {
  SnapshotFacts facts;
  {
    HV_TRY(auto s, Statement::prepare(db, "PRAGMA snapshot.user_version"));
    HV_TRY(const bool row, s.step());
    if (!row) return hv::fail(StoreError::sqlite(SQLITE_ERROR, SQLITE_ERROR, "no user_version"));
    auto v = s.u32(0);
    if (!v) return hv::fail(to_store_error(v.error()));
    facts.schema_version = *v;
  }
  {
    // The highest seq is the head of the log. An empty log is no error: audit_head is then not
    // assigned.
    HV_TRY(auto s,
           Statement::prepare(
               db, "SELECT seq, entry_hash FROM snapshot.audit_log ORDER BY seq DESC LIMIT 1"));
    HV_TRY(const bool row, s.step());
    if (row) {
      auto seq = s.i64(0);
      if (!seq) return hv::fail(to_store_error(seq.error()));
      auto hash = s.blob(1);
      if (!hash) return hv::fail(to_store_error(hash.error()));
      // Both checks guard the lines below: the cast would turn -1 into 18446744073709551615, and
      // std::copy writes as many bytes as the blob holds.
      if (*seq < 0 || hash->size() != 32) {
        return hv::fail(StoreError::corrupt("malformed audit entry"));
      }
      AuditHead head;
      head.seq = static_cast<std::uint64_t>(*seq);
      std::copy(hash->begin(), hash->end(), head.entry_hash.begin());
      facts.audit_head = head;
    }
  }
  {
    HV_TRY(auto s, Statement::prepare(db, "SELECT key, value FROM snapshot.meta"));
    for (;;) {
      HV_TRY(const bool row, s.step());
      if (!row) break;
      auto key = s.text(0);
      if (!key) return hv::fail(to_store_error(key.error()));
      auto value = s.blob(1);
      if (!value) return hv::fail(to_store_error(value.error()));
      facts.meta[std::move(*key)] = std::move(*value);
    }
  }
  return facts;
}

Result<void> detach(sqlite3* db, const char* sql) { return exec_batch(db, sql); }

}  // namespace

// SQLite refuses VACUUM inside a transaction, so the caller must have none open on this
// connection. The facts are read back from the finished copy, not from the live vault, and so
// describe what the file holds.
Result<SnapshotFacts> vacuum_into_snapshot(VaultDb& vdb, const fs::path& target) {
  sqlite3* db = VaultDbAccess::handle(vdb);
  HV_TRY_VOID(check_free_target(target));
  {
    HV_TRY(auto s, Statement::prepare(db, "VACUUM INTO ?1"));
    HV_TRY_VOID(s.bind_text(1, target.native()));
    HV_TRY_VOID(s.run());
  }
  HV_TRY_VOID(flush_existing_file(target));
  {
    // Without a KEY clause SQLCipher opens the attached file with the key of the main database.
    HV_TRY(auto s, Statement::prepare(db, "ATTACH DATABASE ?1 AS snapshot"));
    HV_TRY_VOID(s.bind_text(1, target.native()));
    HV_TRY_VOID(s.run());
  }
  auto facts = read_snapshot_facts(db);
  // Detach comes before the check of the facts: a schema left attached would make the next ATTACH
  // under this name fail. If both went wrong, the read error is the one returned.
  auto detached = detach(db, "DETACH DATABASE snapshot");
  if (!facts) return hv::fail(std::move(facts).error());
  if (!detached) return hv::fail(std::move(detached).error());
  return facts;
}

Result<void> export_rekeyed(VaultDb& vdb, const fs::path& target, const DatabaseKey& new_key) {
  sqlite3* db = VaultDbAccess::handle(vdb);
  HV_TRY_VOID(check_free_target(target));
  {
    // The key literal is bound as a parameter, never placed in the SQL text.
    KeyLiteral literal(new_key);
    // The file is made here, empty and private: the attach opens it with the
    // connection's own flags, and a connection opened for an existing vault
    // may not create files.
    auto created = hv::create_exclusive(target, 0600);
    if (!created) {
      literal.wipe();
      return hv::fail(StoreError::io(created.error()));
    }
    (void)created->close();
    HV_TRY(auto s, Statement::prepare(db, "ATTACH DATABASE ?1 AS rekeyed KEY ?2"));
    HV_TRY_VOID(s.bind_text(1, target.native()));
    HV_TRY_VOID(s.bind_text(2, literal.text()));
    auto r = s.run();
    literal.wipe();
    if (!r) return r;
  }
  // The lambda catches the early returns hidden in HV_TRY, so a failed copy still reaches the
  // DETACH below. Its statements are finalised by then as well.
  Result<void> work = [&]() -> Result<void> {
    {
      // The export is a side effect of evaluating the SELECT, so one step does the whole copy and
      // a failure comes back as an error of that step.
      HV_TRY(auto s, Statement::prepare(db, "SELECT sqlcipher_export('rekeyed')"));
      HV_TRY(const bool row, s.step());
      (void)row;
    }
    // sqlcipher_export does not carry user_version over. Left at 0, the new file would look empty
    // to migrate_vault_schema, which would then try to create tables that exist.
    std::int64_t version = 0;
    {
      HV_TRY(auto s, Statement::prepare(db, "PRAGMA main.user_version"));
      HV_TRY(const bool row, s.step());
      if (!row) return hv::fail(StoreError::sqlite(SQLITE_ERROR, SQLITE_ERROR, "no user_version"));
      auto v = s.i64(0);
      if (!v) return hv::fail(to_store_error(v.error()));
      version = *v;
    }
    const std::string set = "PRAGMA rekeyed.user_version = " + std::to_string(version);
    return exec_batch(db, set.c_str());
  }();
  auto detached = detach(db, "DETACH DATABASE rekeyed");
  if (!work) return work;
  if (!detached) return detached;
  // Flushed after the detach, when the engine has finished with the file.
  return flush_existing_file(target);
}

Result<CipherInfo> read_cipher_info(VaultDb& vdb) {
  sqlite3* db = VaultDbAccess::handle(vdb);
  auto text_of = [&](const char* name) -> Result<std::string> {
    HV_TRY(auto s, Statement::prepare(db, std::string("PRAGMA ") + name));
    HV_TRY(const bool row, s.step());
    if (!row) return hv::fail(StoreError::sqlite(SQLITE_ERROR, SQLITE_ERROR, "no row"));
    auto t = s.text(0);
    if (!t) return hv::fail(to_store_error(t.error()));
    return std::move(*t);
  };
  CipherInfo info;
  HV_TRY(info.cipher_version, text_of("cipher_version"));
  HV_TRY(info.cipher_provider, text_of("cipher_provider"));
  HV_TRY(info.cipher_provider_version, text_of("cipher_provider_version"));
  return info;
}

// Turns the rows of the cipher's check into page numbers, ascending and without repeats. No row at
// all leaves the list empty and other_damage untouched.
Result<CipherIntegrity> check_cipher_integrity(VaultDb& vdb) {
  sqlite3* db = VaultDbAccess::handle(vdb);
  HV_TRY(auto s, Statement::prepare(db, "PRAGMA cipher_integrity_check"));
  CipherIntegrity out;
  for (;;) {
    HV_TRY(const bool row, s.step());
    if (!row) break;
    auto text = s.text(0);
    if (!text) return hv::fail(to_store_error(text.error()));
    // One problem a row; a page is named as "page <number>".
    const std::string_view line = *text;
    const std::size_t at = line.find("page ");
    std::uint64_t page = 0;
    std::size_t digits = 0;
    if (at != std::string_view::npos) {
      for (std::size_t i = at + 5; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        // Stops growing once past 4294967295, so a long run of digits cannot wrap round to a valid
        // number. The largest value reached is 42949672959, which still fits 64 bits. For "page
        // 12" the value goes 0, 1, 12.
        if (page <= 0xFFFFFFFFu) page = page * 10 + static_cast<std::uint64_t>(line[i] - '0');
        ++digits;
      }
    }
    // A row that names no usable page is still damage. Page 0 is excluded because SQLite numbers
    // pages from 1.
    if (digits == 0 || page == 0 || page > 0xFFFFFFFFu) {
      out.other_damage = true;
      continue;
    }
    const auto number = static_cast<std::uint32_t>(page);
    if (std::find(out.damaged_pages.begin(), out.damaged_pages.end(), number) ==
        out.damaged_pages.end()) {
      out.damaged_pages.push_back(number);
    }
  }
  std::sort(out.damaged_pages.begin(), out.damaged_pages.end());
  return out;
}

}  // namespace hv::store
