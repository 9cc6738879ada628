#pragma once
// The update site and the updater's public key as the build fixed them (CMake cache variables
// HV_UPDATE_BASE_URL and HV_UPDATER_PUBKEY).

#include <string_view>

#ifndef HV_UPDATE_BASE_URL
#error "HV_UPDATE_BASE_URL is set by the build"
#endif
#ifndef HV_UPDATER_PUBKEY
#error "HV_UPDATER_PUBKEY is set by the build"
#endif

namespace hv::shell {

inline constexpr std::string_view kBuiltInUpdateBaseUrl = HV_UPDATE_BASE_URL;
inline constexpr std::string_view kBuiltInUpdatePublicKey = HV_UPDATER_PUBKEY;

}  // namespace hv::shell
