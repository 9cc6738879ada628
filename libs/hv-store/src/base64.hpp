#pragma once
// Standard base64 (RFC 4648 section 4) with "=" padding, decoded strictly:
// padding present and canonical, unused low bits zero, no other characters.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::store {

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::optional<std::vector<std::uint8_t>> base64_decode_strict(std::string_view text);

}  // namespace hv::store
