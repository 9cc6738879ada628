/*
 * Checks the types that own secret bytes and the random source that fills them. SecretKey32 and
 * WipingBuffer can be moved but not copied, so the tests follow block addresses to tell a takeover
 * from a copy, and look at what a moved-from or shortened holder still has. Others check the error
 * values, the sizes a key may have, and that the memory behind both holders is kept out of core
 * dumps.
 */
#include <hv/crypto/secret.hpp>
#include <hv/test_support/memory_map.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <type_traits>
#include <vector>

namespace hv::crypto {
namespace {

// Checked at compile time: a second copy of a key can then only come from an explicit
// clone_secret_key call, never from passing or assigning by accident.
static_assert(!std::is_copy_constructible_v<SecretKey32>);
static_assert(!std::is_copy_assignable_v<SecretKey32>);
static_assert(std::is_nothrow_move_constructible_v<SecretKey32>);
static_assert(!std::is_copy_constructible_v<WipingBuffer>);
static_assert(std::is_nothrow_move_constructible_v<WipingBuffer>);

Bytes pattern(std::size_t n, std::uint8_t start = 1) {
  Bytes b(n);
  // Values wrap after 255, so the 500-byte pattern used below repeats.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

TEST(CryptoError, KindsKeepTheirPositionsAndPayloads) {
  const std::array<CryptoErrorKind, 8> kinds = {
      CryptoErrorKind::RandomnessUnavailable, CryptoErrorKind::AuthenticationFailed,
      CryptoErrorKind::InvalidLength,         CryptoErrorKind::UnsupportedVersion,
      CryptoErrorKind::KdfParameter,          CryptoErrorKind::KdfFailure,
      CryptoErrorKind::InvalidPublicKey,      CryptoErrorKind::InvalidSignature};
  // Inserting or reordering a kind would shift the index of those after it and fail here.
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    EXPECT_EQ(CryptoError(kinds[i]).index(), i);
  }
  auto v = CryptoError::unsupported_version(0xFE);
  EXPECT_EQ(v.kind(), CryptoErrorKind::UnsupportedVersion);
  EXPECT_EQ(v.found_version(), 0xFE);
  // Two errors are equal only if their payloads agree too; comparison with a bare kind, as below
  // for the KDF parameter, ignores the payload.
  EXPECT_NE(v, CryptoError::unsupported_version(2));
  auto k = CryptoError::kdf_parameter("memory");
  EXPECT_EQ(k, CryptoErrorKind::KdfParameter);
  EXPECT_EQ(k.kdf_parameter_name(), "memory");
  EXPECT_NE(k, CryptoError::kdf_parameter("iterations"));
}

TEST(CryptoRandom, EmptyBufferSucceedsUntouched) {
  std::array<std::uint8_t, 4> buf = {9, 9, 9, 9};
  ASSERT_TRUE(fill_random_bytes(buf.data(), 0));
  EXPECT_EQ(buf, (std::array<std::uint8_t, 4>{9, 9, 9, 9}));
}

TEST(CryptoRandom, FillsWholeBufferOfManySizes) {
  // Sizes around the kernel's 256-byte and 32 MiB-ish request boundaries.
  for (std::size_t n : {1u, 16u, 32u, 255u, 256u, 257u, 4096u, 1u << 20}) {
    Bytes a(n, 0), b(n, 0);
    ASSERT_TRUE(fill_random_bytes(a));
    ASSERT_TRUE(fill_random_bytes(b));
    // Short draws may match by chance, one in 256 for a single byte; at 16 bytes the odds are
    // 2^-128.
    if (n >= 16) {
      EXPECT_NE(a, b) << n;
    }
    if (n >= 4096) {
      // Every byte value shows up in a large draw: the tail was filled too.
      std::set<std::uint8_t> seen(a.end() - 4096, a.end());
      // 4096 random bytes show nearly all 256 values, while a tail left unfilled would show only
      // 0.
      EXPECT_GT(seen.size(), 200u);
    }
  }
}

TEST(CryptoSecretKey, LoadAcceptsExactly32Bytes) {
  for (std::size_t n : {0u, 1u, 31u, 33u, 64u}) {
    auto r = load_secret_key(pattern(n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error(), CryptoErrorKind::InvalidLength);
  }
  Bytes input = pattern(32);
  auto r = load_secret_key(input);
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::equal(r->bytes().begin(), r->bytes().end(), input.begin()));
  EXPECT_EQ(input, pattern(32));  // the caller's bytes are left as they are
  EXPECT_NE(r->data(), input.data());
}

TEST(CryptoSecretKey, CloneIsIndependentAndOutlivesSource) {
  auto src = load_secret_key(pattern(32, 7));
  ASSERT_TRUE(src);
  // The source's block is released in the next scope, before the clone is read, so a clone that
  // shared it would be reading released memory.
  SecretKey32 clone = clone_secret_key(*src);
  EXPECT_NE(clone.data(), src->data());
  { SecretKey32 gone = std::move(*src); }
  EXPECT_EQ(src->data(), nullptr);  // moved-from owns nothing
  Bytes expect = pattern(32, 7);
  EXPECT_TRUE(std::equal(clone.bytes().begin(), clone.bytes().end(), expect.begin()));
}

TEST(CryptoSecretKey, MoveAssignmentTakesOverTheBlock) {
  auto a = load_secret_key(pattern(32, 1));
  auto b = load_secret_key(pattern(32, 100));
  ASSERT_TRUE(a && b);
  // Taken before the move, since b gives its block up.
  const std::uint8_t* block = b->data();
  *a = std::move(*b);
  EXPECT_EQ(a->data(), block);
  EXPECT_EQ(a->bytes()[0], 100);
  *a = std::move(*a);  // self-move keeps the key
  EXPECT_EQ(a->data(), block);
}

TEST(CryptoSecretKey, GeneratedKeysDifferAcrossThreads) {
  // Sized before the threads start, so the references stay valid and each thread writes only its
  // own element, without a lock.
  std::vector<Bytes> seen(8);
  std::vector<std::thread> threads;
  for (auto& out : seen) {
    threads.emplace_back([&out] {
      auto k = generate_secret_key();
      if (k) out.assign(k->bytes().begin(), k->bytes().end());
    });
  }
  for (auto& t : threads) t.join();
  std::set<Bytes> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), seen.size());
  // A failed draw leaves its element empty; the set alone would not notice a single one.
  for (const auto& k : seen) EXPECT_EQ(k.size(), 32u);
}

// Key blocks and opened plaintexts sit in memory that is left out of core
// dumps and, within the lock budget, locked against paging out.
TEST(CryptoSecretKey, HoldersLiveInLockedMemoryLeftOutOfDumps) {
  auto key = load_secret_key(pattern(32, 9));
  ASSERT_TRUE(key);
  WipingBuffer plain = WipingBuffer::copy_of(pattern(500));
  for (const void* p :
       {static_cast<const void*>(key->data()), static_cast<const void*>(plain.data())}) {
    const test_support::MappingInfo m = test_support::mapping_of(p);
    ASSERT_TRUE(m.found);
    // In the kernel's mapping flags, "dd" marks memory left out of core dumps and "lo" locked
    // pages.
    EXPECT_TRUE(m.has_flag("dd")) << m.flags;
    if (test_support::lock_budget_allows(128 * 1024)) {
      EXPECT_TRUE(m.has_flag("lo")) << m.flags;
      EXPECT_GT(m.locked_kb, 0);
    }
  }
}

TEST(CryptoWipingBuffer, TruncateAppendAndMove) {
  WipingBuffer b = WipingBuffer::copy_of(pattern(10));
  EXPECT_EQ(b.size(), 10u);
  // Kept to look at the cut-off bytes directly; truncation leaves the capacity at 10, so they
  // still belong to the buffer. Once the append below has grown it, this pointer must not be used.
  std::uint8_t* p = b.data();
  b.truncate(4);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(b.capacity(), 10u);
  // The bytes cut off are wiped in place.
  EXPECT_TRUE(std::all_of(p + 4, p + 10, [](std::uint8_t x) { return x == 0; }));
  b.truncate(8);  // never grows
  EXPECT_EQ(b.size(), 4u);
  Bytes more = pattern(20, 50);
  // 4 + 20 = 24 bytes exceed the capacity of 10, so the buffer has to grow and carry over the
  // first 4. The last byte is 50 + 19 = 69.
  b.append(more);
  ASSERT_EQ(b.size(), 24u);
  EXPECT_EQ(b[3], 4);
  EXPECT_EQ(b[4], 50);
  EXPECT_EQ(b[23], 69);
  WipingBuffer moved = std::move(b);
  EXPECT_EQ(moved.size(), 24u);
  EXPECT_EQ(b.size(), 0u);
  EXPECT_EQ(b.data(), nullptr);
  EXPECT_EQ(WipingBuffer::copy_of(as_bytes("abc")).as_string_view(), "abc");
  EXPECT_TRUE(WipingBuffer(0).empty());
}

}  // namespace
}  // namespace hv::crypto
