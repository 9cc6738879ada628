// Watches what the JSON reader and writer leave in the blocks they release:
// the global allocator is replaced, and every block freed is searched for a
// piece of a secret text before it goes back. A separate program, since the
// replacement clashes with the sanitizers' allocator.

#include <hv/base/secret_text.hpp>
#include <hv/base/secure_memory.hpp>
#include <hv/json/json.hpp>
#include <hv/test_support/release_watch.hpp>

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

// While armed: the number of released blocks that still held `g_needle`, and
// of the blocks seen at all (the watch is live).
std::atomic<bool> g_armed{false};
char g_needle[16];
std::size_t g_needle_size = 0;
std::atomic<int> g_leaks{0};
std::atomic<int> g_seen{0};

void inspect(const void* p, std::size_t n) {
  if (!g_armed.load(std::memory_order_relaxed) || p == nullptr || g_needle_size == 0) return;
  ++g_seen;
  const auto* b = static_cast<const char*>(p);
  if (std::search(b, b + n, g_needle, g_needle + g_needle_size) != b + n) ++g_leaks;
}

// The whole block, whatever size the delete names.
void inspect_malloc_block(const void* p, std::size_t) {
  if (p != nullptr) inspect(p, ::malloc_usable_size(const_cast<void*>(p)));
}

}  // namespace

namespace hv::json {
namespace {

// 44 bytes of Cyrillic with an escape in the middle: the reader has to
// decode it, and a text built byte by byte would outgrow several blocks.
constexpr std::string_view kSecretJson =
    "\"\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C \xD0\xB4\xD0\xBB\xD1\x8F \\u0434\xD0\xBE"
    "\xD1\x81\xD1\x82\xD1\x83\xD0\xBF\xD1\x83 \xD0\xB4\xD0\xBE \xD1\x81\xD0\xB5\xD0\xB9\xD1\x84"
    "\xD0\xB0\"";
// A piece of it that only the secret holds.
constexpr std::string_view kPiece = "\xD0\xB4\xD0\xBE\xD1\x81\xD1\x82";

class ReleaseWatch : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the allocator is the sanitizer's";
#endif
    hv::test_support::watch_releases(&inspect_malloc_block);
    std::memcpy(g_needle, kPiece.data(), kPiece.size());
    g_needle_size = kPiece.size();
    g_leaks = 0;
    g_seen = 0;
  }
  void TearDown() override {
    g_armed = false;
    hv::test_support::watch_releases(nullptr);
  }
  static void arm() { g_armed = true; }
  static void disarm() { g_armed = false; }
};

TEST_F(ReleaseWatch, ReadStringsLeaveNoCopyInReleasedBlocks) {
  const std::string doc = std::string("{\"passphrase\":") + std::string(kSecretJson) +
                          ",\"other\":[1,2,3],\"z\":\"plain text that is long enough\"}";
  for (const ObjectMode mode : {ObjectMode::Map, ObjectMode::KeepAll}) {
    arm();
    {
      auto v = read_document(doc, [&](Reader& r) { return r.read_value(mode); });
      ASSERT_TRUE(v);
      const Value* p = object_find(*v->as_object(), "passphrase");
      ASSERT_NE(p, nullptr);
      EXPECT_NE(p->as_string()->find(kPiece), std::string::npos);
      // The holder wipes the text before it lets it go.
      std::string& text = const_cast<std::string&>(*p->as_string());
      hv::secure_zero(text.data(), text.capacity());
    }
    disarm();
    EXPECT_EQ(g_leaks, 0) << static_cast<int>(mode);
    EXPECT_GT(g_seen, 0) << "the reader's released blocks reach the watch";
  }
  // A string that fails to read (a bad escape after the secret) is wiped.
  const std::string bad = std::string(kSecretJson.substr(0, kSecretJson.size() - 1)) + "\\q\"";
  arm();
  {
    Reader r(bad);
    EXPECT_FALSE(r.parse_string());
  }
  disarm();
  EXPECT_EQ(g_leaks, 0);
}

TEST_F(ReleaseWatch, SecretWriterLeavesNoCopyInReleasedBlocks) {
  const std::string secret = *Reader(kSecretJson).parse_string();
  arm();
  {
    SecretText out;
    Writer w(out);
    w.begin_object();
    for (int i = 0; i < 40; ++i) {
      w.key("name");
      w.string_value(secret);
      (void)w.double_value(533764548340046464.0 + i);
    }
    w.end_object();
    EXPECT_NE(out.view().find(kPiece), std::string_view::npos);
  }
  disarm();
  EXPECT_EQ(g_leaks, 0);
  // The same through an ordinary text does leave copies: the watch sees them.
  arm();
  {
    std::string out;
    Writer w(out);
    w.begin_array();
    for (int i = 0; i < 40; ++i) w.string_value(secret);
    w.end_array();
  }
  disarm();
  EXPECT_GT(g_leaks, 0);
}

}  // namespace
}  // namespace hv::json
