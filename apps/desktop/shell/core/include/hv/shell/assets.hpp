#pragma once
// The embedded user-interface assets: brotli streams keyed by URL path, with the policy hashes
// worked out when the program was built.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hv::shell {

enum class CspHashKind : std::uint8_t { script, style };

// A policy hash source: "'sha256-" + base64 of the digest + "'".
struct CspSourceHash {
  CspHashKind kind;
  std::string_view source;
  friend bool operator==(const CspSourceHash&, const CspSourceHash&) = default;
};

// One file of the built interface; `stored` is one brotli stream.
struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/..."
  std::span<const std::uint8_t> stored;
};

struct PageHashes {
  std::string_view key;
  std::span<const CspSourceHash> hashes;
};

class AssetTable {
 public:
  // `entries` and `pages` must be sorted by key (byte order); the spans must outlive the table.
  AssetTable(std::span<const AssetEntry> entries, std::span<const CspSourceHash> global_hashes,
             std::span<const PageHashes> pages) noexcept
      : m_entries(entries), m_global(global_hashes), m_pages(pages) {}

  // Set-up hook of the asset object; there is nothing to prepare.
  void setup_assets() const noexcept {}
  // Decompressed bytes of the entry under exactly `key`; none when absent or undecodable.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const;
  // Every key with its stored (compressed) bytes.
  [[nodiscard]] std::span<const AssetEntry> list_assets() const noexcept { return m_entries; }
  // The global hashes followed by the page's own.
  [[nodiscard]] std::vector<CspSourceHash> page_csp_hashes(std::string_view key) const;
  // The stored stream of `key` without decompressing it (no allocation).
  [[nodiscard]] const AssetEntry* find(std::string_view key) const noexcept;

 private:
  std::span<const AssetEntry> m_entries;
  std::span<const CspSourceHash> m_global;
  std::span<const PageHashes> m_pages;
};

// Decodes one brotli stream, feeding and draining the decoder in pieces of at most 4096 bytes.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> brotli_decompress(
    std::span<const std::uint8_t> stored);

// Content type answered for a served key, chosen by its extension.
[[nodiscard]] std::string_view content_type_for(std::string_view key) noexcept;

// `policy` with the script hashes added to "script-src" and the style hashes to "style-src"
// (after the directive's own sources).
[[nodiscard]] std::string policy_with_hashes(std::string_view policy,
                                             std::span<const CspSourceHash> hashes);

struct ServedAsset {
  std::string key;  // the table key that answered
  std::vector<std::uint8_t> body;
  std::string_view content_type;
  // The policy with the key's hashes (`page_csp_hashes`), sent with every response.
  std::string content_security_policy;
};

// Answers a request path of the web view: the exact key, then key + ".html", key +
// "/index.html" and last "/index.html"; the first entry that decodes is served.
[[nodiscard]] std::optional<ServedAsset> serve_asset(const AssetTable& table,
                                                     std::string_view request_path,
                                                     std::string_view policy);

}  // namespace hv::shell
