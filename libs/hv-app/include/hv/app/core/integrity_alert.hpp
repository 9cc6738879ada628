#pragma once
// An integrity alert: a finding at unlock that leaves the vault usable but
// that the member must be told about (a rolled-back vault, an unreadable
// witness, a record the audit log does not vouch for). The session keeps its
// alerts until it is locked.

#include <string>

namespace hv::app {

struct IntegrityAlert {
  std::string code;    // snake_case, e.g. "vault_rolled_back"
  std::string detail;  // the text shown to the member
  friend bool operator==(const IntegrityAlert&, const IntegrityAlert&) = default;
};

}  // namespace hv::app
