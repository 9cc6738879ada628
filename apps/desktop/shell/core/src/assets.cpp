/*
 * Turns a request path into a response body with its content type and content security policy.
 * serve_asset tries a few keys in order; AssetTable finds the entry by binary search and unpacks
 * its Brotli data on each lookup; the global hashes and those of the same key are then merged into
 * the policy text. Both lists in the table have to be sorted by key, since the searches rely on
 * it. A missing entry and one that does not unpack look the same to the caller: an empty optional.
 */
#include "hv/shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace hv::shell {
namespace {

// Bounds both the input slice fed to the decoder and the buffer it writes into.
constexpr std::size_t kPiece = 4096;

// Frees the decoder through its own C function, so each return in brotli_decompress releases it.
struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const noexcept { BrotliDecoderDestroyInstance(s); }
};

// Takes the text after the last dot of the last path segment: "/app.min.js" gives "js", while
// "/v1.2/app" gives nothing because its dot comes before the last slash.
std::string_view extension_of(std::string_view key) noexcept {
  const auto slash = key.rfind('/');
  const auto dot = key.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return key.substr(dot + 1);
}

}  // namespace

// Feeds the input in slices, so 9000 bytes go in as 4096, 4096 and 808. Empty input gives no
// value: the decoder asks for more and there is none.
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const std::uint8_t> stored) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::array<std::uint8_t, kPiece> piece{};
  std::size_t offset = 0;
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    const std::size_t chunk = std::min(kPiece, stored.size() - offset);
    std::size_t avail_in = chunk;
    const std::uint8_t* next_in = stored.data() + offset;
    // One slice can unpack to more than piece holds, so the decoder runs again with an emptied
    // buffer until it stops asking for room. avail_in and next_in carry over between these calls.
    do {
      std::size_t avail_out = piece.size();
      std::uint8_t* next_out = piece.data();
      result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                             &next_out, nullptr);
      out.insert(out.end(), piece.data(), next_out);
    } while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // Counts only the bytes the decoder took, so leftovers after the end of the stream keep offset
    // below the stored size.
    offset += chunk - avail_in;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream are not part of a valid entry.
      if (offset != stored.size()) return std::nullopt;
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) return std::nullopt;
    // Needs more input: a stream cut short ends here.
    if (offset >= stored.size()) return std::nullopt;
  }
}

// lower_bound stops at the first key not less than the wanted one, so the equality test is what
// tells a hit from a neighbour. The result points at the entry itself, not at a copy.
const AssetEntry* AssetTable::find(std::string_view key) const noexcept {
  const auto it =
      std::lower_bound(m_entries.begin(), m_entries.end(), key,
                       [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  if (it == m_entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup_asset(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decompress(entry->stored);
}

// Global hashes come first, then those of this key. A key without a page entry still gets the
// global ones.
std::vector<CspSourceHash> AssetTable::page_csp_hashes(std::string_view key) const {
  std::vector<CspSourceHash> out(m_global.begin(), m_global.end());
  const auto it =
      std::lower_bound(m_pages.begin(), m_pages.end(), key,
                       [](const PageHashes& p, std::string_view k) { return p.key < k; });
  if (it != m_pages.end() && it->key == key)
    out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

// The match is exact, so "PNG" or a missing extension falls through to the generic binary type.
std::string_view content_type_for(std::string_view key) noexcept {
  const std::string_view ext = extension_of(key);
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Kind, 12> kKinds{{
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"json", "application/json"},
      {"txt", "text/plain; charset=utf-8"},
      {"webmanifest", "application/manifest+json"},
  }};
  for (const Kind& k : kKinds)
    if (k.ext == ext) return k.type;
  return "application/octet-stream";
}

// Splits the policy at semicolons, trims spaces, drops empty parts and joins the rest again. With
// one script hash H, "script-src 'self' ;; img-src *" becomes "script-src 'self' H; img-src *".
std::string policy_with_hashes(std::string_view policy, std::span<const CspSourceHash> hashes) {
  std::string out;
  std::size_t pos = 0;
  bool first = true;
  while (pos <= policy.size()) {
    auto end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(pos, end - pos);
    while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
    while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
    if (!directive.empty()) {
      if (!first) out += "; ";
      first = false;
      out += directive;
      const std::string_view name = directive.substr(0, directive.find(' '));
      // A hash only joins a directive that is already there: without a style-src in the policy,
      // style hashes are left out.
      std::optional<CspHashKind> kind;
      if (name == "script-src") kind = CspHashKind::script;
      if (name == "style-src") kind = CspHashKind::style;
      if (kind)
        for (const CspSourceHash& h : hashes)
          if (h.kind == *kind) {
            out += ' ';
            out += h.source;
          }
    }
    // After the last directive this lands one past the size and ends the loop; a trailing
    // semicolon costs one more round with an empty directive.
    pos = end + 1;
  }
  return out;
}

// Both "about" and "/about" try "/about", "/about.html", "/about/index.html" and then
// "/index.html", so an unknown path is answered with the start page. No value comes back only when
// that page fails too.
std::optional<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path,
                                       std::string_view policy) {
  std::string_view path = request_path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const std::string key = "/" + std::string(path.empty() ? std::string_view("index.html") : path);
  const std::array<std::string, 4> candidates{key, key + ".html", key + "/index.html",
                                              std::string("/index.html")};
  for (const std::string& candidate : candidates) {
    auto body = table.lookup_asset(candidate);
    if (!body) continue;
    // Every response carries the policy, not only the pages: a script, style sheet or font
    // opened as a document of its own then runs nothing inline either.
    const auto hashes = table.page_csp_hashes(candidate);
    // Type and hashes follow the key that matched, not the request: "/about" served from
    // "/about.html" is sent as HTML.
    return ServedAsset{candidate, std::move(*body), content_type_for(candidate),
                       policy_with_hashes(policy, hashes)};
  }
  return std::nullopt;
}

}  // namespace hv::shell
