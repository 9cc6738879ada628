/*
 * Tests how the interface's assets are served from a table of brotli streams: which entry a
 * request path selects, what type it gets, and which hashes are added to its content security
 * policy. The fixture tests use a small table built in memory, so that fallbacks and a corrupt
 * entry can be tried. The last tests take the table compiled into the program and compute the
 * script hashes again from the decoded bytes, so the table and its hashes must change together.
 */
#include "hv/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hv/shell/context.hpp"
#include "hv/shell/embedded_assets.hpp"

namespace hv::shell {
namespace {

// Makes a stored entry the way the table expects it. `size` goes into the encoder as the room in
// the buffer and comes back as the number of bytes written, so the resize must follow the call.
std::vector<std::uint8_t> compress(std::string_view text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_EQ(
      BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                            reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()),
      BROTLI_TRUE);
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

constexpr CspSourceHash kScriptHash{CspHashKind::script, "'sha256-SCRIPT'"};
constexpr CspSourceHash kStyleHash{CspHashKind::style, "'sha256-STYLE'"};
constexpr CspSourceHash kGlobal[] = {kScriptHash};
constexpr CspSourceHash kDocsHashes[] = {kStyleHash};
// The docs page adds a style hash of its own; the index page is listed with none and so gets only
// the global script hash.
constexpr PageHashes kPages[] = {{"/docs.html", kDocsHashes}, {"/index.html", {}}};
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self'";

// A small table shaped like the built interface, plus an entry whose stream is corrupt.
class ShellAssetTable : public ::testing::Test {
 protected:
  void SetUp() override {
    add("/assets/app.js", "console.log(1)");
    add("/assets/font.woff2", "wOF2 font bytes");
    add("/assets/site.css", "body{}");
    add("/docs.html", "<p>docs</p>");
    add("/guide/index.html", "<p>guide</p>");
    add("/index.html", "<p>page</p>");
    // Stored directly, because add() would compress the bytes into a valid stream.
    m_stored.push_back({0x1b, 0xff, 0xff, 0xff, 0x00, 0x13});  // not a brotli stream
    m_keys.push_back("/broken.css");
    // Entries are made in a second pass, after both vectors have stopped growing: a push_back can
    // move their elements, which would break an entry that only refers to them.
    for (std::size_t i = 0; i < m_keys.size(); ++i) m_entries.push_back({m_keys[i], m_stored[i]});
    // The keys are put in ascending order, as in the compiled table checked below. "/broken.css"
    // was added last and moves in front of "/docs.html".
    std::sort(m_entries.begin(), m_entries.end(),
              [](const AssetEntry& a, const AssetEntry& b) { return a.key < b.key; });
  }
  void add(std::string key, std::string_view text) {
    m_keys.push_back(std::move(key));
    m_stored.push_back(compress(text));
  }
  AssetTable table() const { return AssetTable(m_entries, kGlobal, kPages); }

  std::vector<std::string> m_keys;
  std::vector<std::vector<std::uint8_t>> m_stored;
  std::vector<AssetEntry> m_entries;
};

TEST_F(ShellAssetTable, RequestPathsFollowTheLookupOrder) {
  struct Case {
    std::string_view path;
    std::string_view key;
  };
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/app.js", "/assets/app.js"},
      {"/docs", "/docs.html"},                // key + ".html"
      {"/guide", "/guide/index.html"},        // key + "/index.html"
      {"/guide/", "/index.html"},             // "/guide/" names no file: the page
      {"/no/such/file.js", "/index.html"},    // unknown paths get the page
      {"/ASSETS/APP.JS", "/index.html"},      // keys match exactly
      {"/broken.css", "/index.html"},         // a stream that does not decode is skipped
      {"/assets/app.js?x=1", "/index.html"},  // the scheme handler passes paths without queries
  };
  const AssetTable t = table();
  for (const Case& c : cases) {
    const auto served = serve_asset(t, c.path, kPolicy);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    // The body is compared as well as the key, so an answer that names one entry and carries the
    // bytes of another fails. The expected keys all belong to entries that decode, so the lookup
    // can be dereferenced.
    EXPECT_EQ(text_of(served->body), text_of(*t.lookup_asset(c.key))) << c.path;
  }
}

// Every response carries the policy, so that an asset opened as a document runs nothing
// inline: the pages with their own hashes, everything else with the global ones.
TEST_F(ShellAssetTable, ResponsesCarryTypeAndPolicy) {
  struct Case {
    std::string_view path;
    std::string_view type;
    std::string policy;
  };
  // The one global hash is a script hash, so only script-src grows. The hash goes at the end of
  // the directive, before its semicolon.
  const std::string global =
      "default-src 'self'; script-src 'self' 'sha256-SCRIPT'; style-src 'self'";
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", global},
      {"/docs", "text/html; charset=utf-8",
       "default-src 'self'; script-src 'self' 'sha256-SCRIPT'; style-src 'self' 'sha256-STYLE'"},
      {"/assets/app.js", "text/javascript; charset=utf-8", global},
      {"/assets/site.css", "text/css; charset=utf-8", global},
      {"/assets/font.woff2", "font/woff2", global},
      {"/no/such/file.js", "text/html; charset=utf-8", global},  // the page, with its policy
  };
  const AssetTable t = table();
  for (const Case& c : cases) {
    const auto served = serve_asset(t, c.path, kPolicy);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->content_type, c.type) << c.path;
    EXPECT_EQ(served->content_security_policy, c.policy) << c.path;
  }
}

TEST_F(ShellAssetTable, PageHashesAreGlobalPlusThePagesOwn) {
  const AssetTable t = table();
  EXPECT_EQ(t.page_csp_hashes("/index.html"), std::vector<CspSourceHash>{kScriptHash});
  // A key that is not in the page list still gets the global hashes.
  EXPECT_EQ(t.page_csp_hashes("/assets/app.js"), std::vector<CspSourceHash>{kScriptHash});
  // The global hashes come first and the page's own after them; the comparison depends on this
  // order.
  EXPECT_EQ(t.page_csp_hashes("/docs.html"), (std::vector<CspSourceHash>{kScriptHash, kStyleHash}));
  EXPECT_EQ(t.find("/nope"), nullptr);
  EXPECT_FALSE(t.lookup_asset("/nope"));
  // This entry is in the table but does not decode, and the lookup gives the same empty result as
  // for an unknown key.
  EXPECT_FALSE(t.lookup_asset("/broken.css"));
}

TEST(ShellBrotli, DecodesLargeStreamsAndRefusesDamagedOnes) {
  std::string big;
  // Builds a long list of varied numbers: 0, 7919, 15838 and so on, wrapping at 100003, so that i
  // = 13 gives 102947 - 100003 = 2944. Plain repeated text would shrink too far to pass the size
  // check below.
  for (int i = 0; big.size() < 200000; ++i) big += std::to_string(i * 7919 % 100003) + ",";
  const auto stored = compress(big);
  ASSERT_GT(stored.size(), 4096u);  // several input pieces
  const auto decoded = brotli_decompress(stored);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(text_of(*decoded), big);

  auto cut = stored;
  cut.resize(cut.size() / 2);
  EXPECT_FALSE(brotli_decompress(cut)) << "a stream cut short";
  auto trailing = stored;
  trailing.push_back(0);
  EXPECT_FALSE(brotli_decompress(trailing)) << "bytes after the end of the stream";
  EXPECT_FALSE(brotli_decompress({})) << "an empty entry is not a stream";
}

TEST(ShellPolicy, HashesGoIntoTheirDirectives) {
  const CspSourceHash both[] = {kScriptHash, kStyleHash};
  EXPECT_EQ(policy_with_hashes("script-src 'self'; style-src 'self'", both),
            "script-src 'self' 'sha256-SCRIPT'; style-src 'self' 'sha256-STYLE'");
  EXPECT_EQ(policy_with_hashes(kPolicy, {}), kPolicy);
  // A policy without script-src or style-src stays as it was: hashes extend a directive but do not
  // create one.
  EXPECT_EQ(policy_with_hashes("default-src 'self'", both), "default-src 'self'");
  // "script-src-elem" is another directive and gets nothing.
  EXPECT_EQ(policy_with_hashes("script-src-elem 'self'", both), "script-src-elem 'self'");
}

// ---- the table compiled into the program ----

std::string sha256_source(const std::vector<std::uint8_t>& data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  // The macro's length includes the closing zero, so the array can be read as a C string below.
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

// The length is compared first, because the subtraction would wrap for a shorter string and substr
// would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

TEST(ShellEmbeddedAssets, ScriptHashesMatchTheEmbeddedBundle) {
  const AssetTable table = generated::embedded_assets();
  // This key is not a page, so the list should hold the global hashes alone.
  const auto global = table.page_csp_hashes("/some/other/key");
  std::size_t scripts = 0;
  for (const AssetEntry& entry : table.list_assets()) {
    if (!ends_with(entry.key, ".js")) continue;
    ++scripts;
    auto bundle = table.lookup_asset(entry.key);
    ASSERT_TRUE(bundle) << entry.key;
    const std::string source = sha256_source(*bundle);
    // The quoted prefix takes 8 characters, the base64 of 32 bytes takes 44 and the closing quote
    // 1, which makes 53.
    EXPECT_EQ(source.size(), 53u);
    const auto match = [&](const CspSourceHash& h) {
      return h.kind == CspHashKind::script && h.source == source;
    };
    EXPECT_TRUE(std::any_of(global.begin(), global.end(), match)) << entry.key;
    (*bundle)[bundle->size() / 2] ^= 1;  // one changed byte no longer matches
    const std::string changed = sha256_source(*bundle);
    // The kind is left out of this comparison, so the changed digest may not appear among the
    // style hashes either.
    EXPECT_FALSE(std::any_of(global.begin(), global.end(),
                             [&](const CspSourceHash& h) { return h.source == changed; }));
  }
  EXPECT_GE(scripts, 1u);
  // Every script matched a global hash above, so with different scripts an equal count means that
  // no hash is left over from a bundle that is gone.
  EXPECT_EQ(global.size(), scripts);
  EXPECT_EQ(table.page_csp_hashes("/index.html"), global);
}

TEST(ShellEmbeddedAssets, EveryEntryDecodesAndTheServedPageCarriesThePolicy) {
  const AssetTable table = generated::embedded_assets();
  ASSERT_NE(table.find("/index.html"), nullptr);
  // Starts empty, which sorts before any key, so the first entry passes the order check.
  std::string previous;
  for (const AssetEntry& entry : table.list_assets()) {
    EXPECT_EQ(entry.key.front(), '/');
    EXPECT_LT(previous, entry.key) << "keys are sorted and unique";
    previous = std::string(entry.key);
    const auto body = table.lookup_asset(entry.key);
    ASSERT_TRUE(body) << entry.key;
    if (ends_with(entry.key, ".woff2")) {
      // A WOFF2 file starts with this signature, so the check looks at the decoded content and not
      // only at whether decoding succeeded.
      EXPECT_EQ(text_of(*body).substr(0, 4), "wOF2") << entry.key;
    }
  }
  const auto page = serve_asset(table, "/", configured_policy());
  ASSERT_TRUE(page);
  const std::string& csp = page->content_security_policy;
  const auto hashes = table.page_csp_hashes("/index.html");
  ASSERT_FALSE(hashes.empty());
  // The semicolon is part of the search: script-src must hold exactly 'self' and this one hash,
  // with nothing after it.
  EXPECT_NE(csp.find("script-src 'self' " + std::string(hashes.front().source) + ";"),
            std::string::npos)
      << csp;
  EXPECT_EQ(csp.find("unsafe-inline"), std::string::npos);
  // The script bundle, the style sheet and every font carry the page's policy too.
  for (const AssetEntry& entry : table.list_assets()) {
    // Each key is requested as a path and must lead to its own entry. An entry that fell back to
    // the page would show the wrong key.
    const auto served = serve_asset(table, entry.key, configured_policy());
    ASSERT_TRUE(served) << entry.key;
    EXPECT_EQ(served->key, entry.key);
    EXPECT_EQ(served->content_security_policy, csp) << entry.key;
  }
}

}  // namespace
}  // namespace hv::shell
