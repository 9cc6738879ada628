// Watches hv-crypto from below: a scripted getrandom(2) stands in for the
// kernel's, and the release hook of the memory for secret bytes (and a
// replaced allocator) shows what a block holds when released.

#include <hv/base/secure_memory.hpp>
#include <hv/crypto/crypto.hpp>
#include <hv/crypto/secret.hpp>
#include <hv/test_support/release_watch.hpp>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unicode/unorm2.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <new>
#include <optional>

namespace {

// One scripted answer of the fake source: a negative errno, or the number of
// bytes to fill (capped at what was asked). An empty script uses the kernel.
std::deque<long> g_script;
int g_calls = 0;

// The allocator watch: the contents of the most recent released block of
// exactly g_watch_size bytes.
std::size_t g_watch_size = 0;
[[maybe_unused]] std::array<unsigned char, 64> g_released{};
[[maybe_unused]] bool g_released_seen = false;

void watch_release(const void* p, std::size_t n) {
  if (p != nullptr && g_watch_size != 0 && n == g_watch_size && n <= g_released.size()) {
    std::memcpy(g_released.data(), p, std::min(n, g_released.size()));
    g_released_seen = true;
  }
}

}  // namespace

extern "C" ssize_t getrandom(void* buf, std::size_t len, unsigned int flags) {
  ++g_calls;
  if (g_script.empty()) return syscall(SYS_getrandom, buf, len, flags);
  long step = g_script.front();
  g_script.pop_front();
  if (step < 0) {
    errno = static_cast<int>(-step);
    return -1;
  }
  std::size_t n = std::min(len, static_cast<std::size_t>(step));
  std::memset(buf, 0xA5, n);
  return static_cast<ssize_t>(n);
}

// read(2) on one chosen descriptor fails as scripted: a negative errno, or 0
// to let the real read through.
int g_read_fd = -1;
std::deque<long> g_read_script;
int g_reads = 0;
std::size_t g_read_smallest = 0;  // the smallest length asked for
std::size_t g_read_largest = 0;   // the largest length asked for

extern "C" ssize_t read(int fd, void* buf, std::size_t len) {
  if (fd == g_read_fd) {
    ++g_reads;
    g_read_smallest = g_reads == 1 ? len : std::min(g_read_smallest, len);
    g_read_largest = std::max(g_read_largest, len);
    if (!g_read_script.empty()) {
      long step = g_read_script.front();
      g_read_script.pop_front();
      if (step < 0) {
        errno = static_cast<int>(-step);
        return -1;
      }
    }
  }
  return syscall(SYS_read, fd, buf, len);
}

// libsodium's set-up and ICU's normaliser, failing on request; otherwise the
// real ones.
bool g_sodium_init_fails = false;
bool g_nfkc_fails = false;

extern "C" int sodium_init(void) {
  if (g_sodium_init_fails) return -1;
  using Init = int (*)();
  static const auto real = reinterpret_cast<Init>(dlsym(RTLD_NEXT, "sodium_init"));
  return real();
}

#define HV_STRINGIFY_INNER(x) #x
#define HV_STRINGIFY(x) HV_STRINGIFY_INNER(x)
extern "C" const UNormalizer2* unorm2_getNFKCInstance(UErrorCode* status) {
  if (g_nfkc_fails) {
    *status = U_FILE_ACCESS_ERROR;
    return nullptr;
  }
  using Get = const UNormalizer2* (*)(UErrorCode*);
  static const auto real =
      reinterpret_cast<Get>(dlsym(RTLD_NEXT, HV_STRINGIFY(unorm2_getNFKCInstance)));
  return real(status);
}

namespace hv::crypto {
namespace {

class CryptoIntercept : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first libsodium call initialises it, which may draw from the
    // source; do that before any script is set.
    auto key = load_secret_key(Bytes(32, 1));
    (void)compute_agreement_public_key(*key);
    g_script.clear();
    g_calls = 0;
    g_watch_size = 0;
    g_released_seen = false;
    hv::set_secure_release_hook(&watch_release);
    // A sized delete names the size; an unsized one (0) never matches.
    hv::test_support::watch_releases(&watch_release);
  }
  void TearDown() override {
    hv::set_secure_release_hook(nullptr);
    hv::test_support::watch_releases(nullptr);
    g_script.clear();
    g_watch_size = 0;
  }
};

TEST_F(CryptoIntercept, EmptyDrawNeverCallsTheSource) {
  ASSERT_TRUE(fill_random_bytes(nullptr, 0));
  EXPECT_EQ(g_calls, 0);
}

TEST_F(CryptoIntercept, InterruptedAndShortReadsContinueTheSameDraw) {
  struct Case {
    std::deque<long> script;
    int calls;
  };
  const Case cases[] = {
      {{-EINTR, 100}, 2},
      {{-EINTR, -EINTR, -EINTR, 100}, 4},
      {{10, 10, 10, 10}, 4},
      {{39, -EINTR, 1}, 3},
  };
  for (const auto& c : cases) {
    g_script = c.script;
    g_calls = 0;
    std::array<std::uint8_t, 40> buf{};
    ASSERT_TRUE(fill_random_bytes(buf));
    EXPECT_EQ(g_calls, c.calls);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0xA5; }));
  }
}

TEST_F(CryptoIntercept, FailureIsReportedOnceAndWipesThePartialDraw) {
  for (long err : {long{-ENOSYS}, long{-EIO}, long{-EAGAIN}, long{-EFAULT}, 0L}) {
    g_script = {16, err, 100};
    g_calls = 0;
    std::array<std::uint8_t, 40> buf;
    buf.fill(0x11);
    auto r = fill_random_bytes(buf);
    ASSERT_FALSE(r) << err;
    EXPECT_EQ(r.error(), CryptoErrorKind::RandomnessUnavailable);
    EXPECT_EQ(g_calls, 2) << "never retried";
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::uint8_t b) { return b == 0; }));
  }
}

TEST_F(CryptoIntercept, GenerateSecretKeyReportsFailure) {
  g_script = {-EIO};
  g_watch_size = SecretKey32::kSize;
  auto k = generate_secret_key();
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error(), CryptoErrorKind::RandomnessUnavailable);
#if !defined(__SANITIZE_ADDRESS__)
  ASSERT_TRUE(g_released_seen);
  EXPECT_TRUE(std::all_of(g_released.begin(), g_released.begin() + 32,
                          [](unsigned char b) { return b == 0; }));
#endif
}

TEST_F(CryptoIntercept, ReleasedKeyBlocksAndBuffersAreZero) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the allocator is the sanitizer's";
#else
  Bytes secret(32, 0xC3);
  {
    auto k = load_secret_key(secret);
    ASSERT_TRUE(k);
    g_watch_size = SecretKey32::kSize;
  }
  ASSERT_TRUE(g_released_seen);
  EXPECT_TRUE(std::all_of(g_released.begin(), g_released.begin() + 32,
                          [](unsigned char b) { return b == 0; }));

  // A buffer wipes its whole capacity, also the part past a truncation.
  g_released_seen = false;
  {
    WipingBuffer b = WipingBuffer::copy_of(Bytes(48, 0x5A));
    b.truncate(3);
    g_watch_size = 48;
  }
  ASSERT_TRUE(g_released_seen);
  EXPECT_TRUE(std::all_of(g_released.begin(), g_released.begin() + 48,
                          [](unsigned char b) { return b == 0; }));

  // Growing wipes the old block before releasing it.
  g_released_seen = false;
  {
    WipingBuffer b = WipingBuffer::copy_of(Bytes(24, 0x77));
    g_watch_size = 24;
    b.append(Bytes(30, 1));
    EXPECT_TRUE(g_released_seen);
    g_watch_size = 0;
  }
  EXPECT_TRUE(std::all_of(g_released.begin(), g_released.begin() + 24,
                          [](unsigned char b) { return b == 0; }));
#endif
}

TEST_F(CryptoIntercept, EveryDrawingOperationReportsAFailedSource) {
  auto key = load_secret_key(Bytes(32, 1));
  ASSERT_TRUE(key);
  Bytes id(16, 2);
  std::span<const std::uint8_t, 16> pid(id.data(), 16);
  PublicKey32 recipient = compute_agreement_public_key(*key);
  struct Case {
    const char* name;
    std::function<std::optional<CryptoError>()> run;
  };
  auto err = [](const auto& r) -> std::optional<CryptoError> {
    if (r) return std::nullopt;
    return r.error();
  };
  const Case cases[] = {
      {"generate_patient_key", [&] { return err(generate_patient_key()); }},
      {"generate_signing_key", [&] { return err(generate_signing_key()); }},
      {"generate_agreement_secret", [&] { return err(generate_agreement_secret()); }},
      {"generate_recovery_secret", [&] { return err(generate_recovery_secret()); }},
      {"seal_envelope", [&] { return err(seal_envelope(*key, {}, Bytes{1})); }},
      {"wrap_patient_key",
       [&] { return err(wrap_patient_key(*key, pid, PatientKeyKind::Clinical, 1, *key)); }},
      {"seal_hpke", [&] { return err(seal_hpke(recipient, {}, {}, Bytes{1})); }},
  };
  for (const auto& c : cases) {
    g_script = {-EIO};
    auto e = c.run();
    ASSERT_TRUE(e.has_value()) << c.name;
    EXPECT_EQ(*e, CryptoErrorKind::RandomnessUnavailable) << c.name;
    EXPECT_TRUE(g_script.empty()) << c.name << " drew from the source";
  }
}

// A library that could not set itself up must not be used: the first
// operation that needs it ends the process, whichever it is.
TEST(CryptoInitialisation, FailedSodiumInitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto derive = [] {
    g_sodium_init_fails = true;
    auto key = load_secret_key(Bytes(32, 1));
    (void)derive_subkey(*key, kPurposeKeyId);
  };
  EXPECT_DEATH(derive(), "the cryptographic library could not be initialised");
  const auto seal = [] {
    g_sodium_init_fails = true;
    auto key = load_secret_key(Bytes(32, 1));
    (void)seal_envelope(*key, {}, Bytes{1});
  };
  EXPECT_DEATH(seal(), "the cryptographic library could not be initialised");
}

// Without ICU's normaliser a passphrase has no key: deriving from the text as
// typed would give another key for the same passphrase.
TEST_F(CryptoIntercept, NormalisationFailureIsAnErrorNotTheRawText) {
  const std::array<std::uint8_t, kPassphraseSaltSize> salt{};
  const SlotKdf cheap = kSlotKdfPolicy.minimum;
  for (const char* text : {"plain ascii", "cafe\xCC\x81"}) {
    g_nfkc_fails = true;
    auto normal = normalize_passphrase(text);
    auto key =
        derive_passphrase_key(text, salt, cheap, kSlotKdfPolicy.minimum, kSlotKdfPolicy.maximum);
    g_nfkc_fails = false;
    ASSERT_FALSE(normal) << text;
    EXPECT_EQ(normal.error(), CryptoErrorKind::KdfFailure);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), CryptoErrorKind::KdfFailure);
    EXPECT_TRUE(normalize_passphrase(text)) << "works again with the normaliser back";
  }
}

TEST_F(CryptoIntercept, HashFileRetriesInterruptedReadsOnly) {
  char path[] = "/tmp/hv-crypto-read-XXXXXX";
  int w = ::mkstemp(path);
  ASSERT_GE(w, 0);
  Bytes content(100000, 0x3c);
  ASSERT_EQ(::write(w, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(w);

  struct Case {
    std::deque<long> script;
    bool ok;
    int reads;
  };
  const Case cases[] = {
      {{-EINTR, -EINTR, 0, -EINTR}, true, 6},  // 2 + data + EINTR + data + end
      {{0, -EIO}, false, 2},
      {{-EINTR, -ENOMEM}, false, 2},
  };
  for (const auto& c : cases) {
    int fd = ::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    g_read_fd = fd;
    g_read_script = c.script;
    g_reads = 0;
    auto d = hash_file(fd);
    g_read_fd = -1;
    EXPECT_EQ(d.has_value(), c.ok);
    EXPECT_EQ(g_reads, c.reads);
    if (d) {
      EXPECT_EQ(d->size, content.size());
      EXPECT_EQ(d->digest, hash_bytes(content));
    } else {
      EXPECT_EQ(d.error().value(), -c.script.back());
    }
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "closed on every path";
  }
  ::unlink(path);
}

// Every read asks for the whole 64 KiB block, and the end shows as one read
// of 0 bytes: a file of whole blocks takes one read more than it has blocks.
TEST_F(CryptoIntercept, HashFileReadsWholeBlocksUntilAnEmptyRead) {
  struct Case {
    std::size_t size;
    int reads;
  };
  const Case cases[] = {{0, 1}, {1, 2}, {65535, 2}, {65536, 2}, {65537, 3}, {3 * 65536, 4}};
  for (const auto& c : cases) {
    char path[] = "/tmp/hv-crypto-blocks-XXXXXX";
    int w = ::mkstemp(path);
    ASSERT_GE(w, 0);
    Bytes content(c.size, 0x5a);
    if (!content.empty()) {
      ASSERT_EQ(::write(w, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    }
    ::close(w);
    int fd = ::open(path, O_RDONLY);
    ASSERT_GE(fd, 0);
    g_read_fd = fd;
    g_read_script.clear();
    g_reads = 0;
    auto d = hash_file(fd);
    g_read_fd = -1;
    ::unlink(path);
    ASSERT_TRUE(d) << c.size;
    EXPECT_EQ(d->size, c.size);
    EXPECT_EQ(d->digest, hash_bytes(content)) << c.size;
    EXPECT_EQ(g_reads, c.reads) << c.size;
    EXPECT_EQ(g_read_smallest, 65536u) << c.size;
    EXPECT_EQ(g_read_largest, 65536u) << c.size;
  }
}

}  // namespace
}  // namespace hv::crypto
