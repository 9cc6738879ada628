#pragma once
// Internal steps of opening a vault connection, visible to the tests.

#include <hv/store/error.hpp>

#include <cstddef>

struct sqlite3;

namespace hv::store::detail {

// Reads every hardening setting back and compares it with what was asked
// for; the first mismatch is Invalid with the setting's name.
Result<void> verify_hardening(sqlite3* db, bool is_file);

// Called with the raw-key literal buffer once it has been wiped after the
// key call; never set in the program itself.
using KeyLiteralHook = void (*)(const char* literal, std::size_t size);
void set_key_literal_hook(KeyLiteralHook hook) noexcept;

}  // namespace hv::store::detail
