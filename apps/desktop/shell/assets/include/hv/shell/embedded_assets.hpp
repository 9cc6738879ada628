#pragma once
// The asset table and window icon compiled into the program (generated from the built interface).

#include <cstdint>
#include <span>

#include "hv/shell/assets.hpp"

namespace hv::shell::generated {

[[nodiscard]] AssetTable embedded_assets() noexcept;
[[nodiscard]] std::span<const std::uint8_t> embedded_window_icon() noexcept;

}  // namespace hv::shell::generated
