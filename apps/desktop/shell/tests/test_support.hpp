#pragma once
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include <hv/test_support/temp_dir.hpp>

#include "hv/shell/contract.hpp"
#include "hv/shell/version.hpp"

namespace hv::shell::test {

using TempDir = ::hv::test_support::TempDir;

// The names of the commands the page may call, from the command description.
inline constexpr std::array<std::string_view, contract::kCommands.size()> kCommands = [] {
  std::array<std::string_view, contract::kCommands.size()> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = contract::kCommands[i].name;
  return names;
}();

// The start of an update status as this build writes it: `{"version":"<this version>",`.
inline std::string running_version_key() {
  return R"({"version":")" + std::string(kAppVersion) + R"(",)";
}

}  // namespace hv::shell::test
