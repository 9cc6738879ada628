/*
 * Turns hex text and JSON vector files into the byte types the crypto tests pass on, and bytes
 * back into hex for comparison. Bad hex, a file that cannot be opened or a wrong length throws, so
 * broken test data ends a test instead of skewing a comparison.
 */
#pragma once
// Helpers shared by the hv-crypto tests: hex, vector files, the oracles.

#include <hv/crypto/bytes.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/test_support/process.hpp>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

namespace hv::crypto::testing {

inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("bad hex");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex");
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // High digit first: "c3" gives 12 * 16 + 3 = 195.
    out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) * 16 + nibble(hex[2 * i + 1]));
  }
  return out;
}

// Output is lower case, so expected strings compared with it must be too.
inline std::string to_hex(ByteView bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

inline nlohmann::json load_vectors(const std::string& name) {
  std::ifstream in(std::string(HV_VECTORS_DIR) + "/" + name);
  if (!in) throw std::runtime_error("missing vector file " + name);
  return nlohmann::json::parse(in);
}

inline SecretKey32 key_from_hex(std::string_view hex) {
  auto k = load_secret_key(from_hex(hex));
  if (!k) throw std::invalid_argument("key must be 32 bytes");
  return std::move(*k);
}

// Returns a view, not a copy: b must outlive it, and a temporary b lasts only for the full
// expression of the call.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  if (b.size() != N) throw std::invalid_argument("wrong fixed size");
  return std::span<const std::uint8_t, N>(b.data(), N);
}

using ::hv::test_support::run_command;

}  // namespace hv::crypto::testing
