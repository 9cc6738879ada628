#pragma once
#include <hv/store/error.hpp>

struct sqlite3;

namespace hv::store {

// Brings the schema to the current version: creates it in an empty
// database, leaves a current one unchanged, refuses a newer one.
Result<void> migrate_vault_schema(sqlite3* db);

}  // namespace hv::store
