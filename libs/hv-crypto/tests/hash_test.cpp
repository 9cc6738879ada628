/*
 * Tests the BLAKE3 functions against published vectors and checks that hash_file agrees with
 * hash_bytes. The file tests write into a temporary directory made for each test and removed after
 * it. They also fix the contract of hash_file: it reads from the current offset to the end and
 * closes the descriptor on success and on a read error.
 */
#include <hv/crypto/hash.hpp>

#include "test_util.hpp"

#include <blake3.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace hv::crypto {
namespace {

using testing::from_hex;
using testing::to_hex;

// This is the input pattern the vectors prescribe: index 250 holds 250 and index 251 starts again
// at 0. As 251 is prime, the repeats do not line up with power-of-two blocks.
Bytes vector_input(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i % 251);
  return b;
}

TEST(CryptoBlake3, OfficialVectors) {
  auto v = testing::load_vectors("blake3_test_vectors.json");
  // The key is given as text whose characters are the key bytes, so it is not decoded from hex.
  std::string key_text = v["key"];
  auto key = load_secret_key(as_bytes(key_text));
  ASSERT_TRUE(key);
  std::string context = v["context_string"];
  int n = 0;
  for (const auto& c : v["cases"]) {
    std::size_t len = c["input_len"];
    Bytes input = vector_input(len);
    // The vectors give extended output; the first 32 bytes are the default.
    std::string hash = c["hash"], keyed = c["keyed_hash"], derive = c["derive_key"];
    EXPECT_EQ(to_hex(hash_bytes(input)), hash.substr(0, 64)) << len;
    EXPECT_EQ(to_hex(hash_bytes_keyed(*key, input)), keyed.substr(0, 64)) << len;
    // The derive-key mode of the compiled kernels, at full extended length.
    blake3_hasher h;
    blake3_hasher_init_derive_key(&h, context.c_str());
    blake3_hasher_update(&h, input.data(), input.size());
    Bytes out(derive.size() / 2);
    blake3_hasher_finalize(&h, out.data(), out.size());
    EXPECT_EQ(to_hex(out), derive) << len;
    ++n;
  }
  EXPECT_GT(n, 30);
}

class CryptoHashFile : public ::testing::Test {
 protected:
  std::filesystem::path dir_;
  void SetUp() override {
    char tmpl[] = "/tmp/hv-crypto-hash-XXXXXX";
    // mkdtemp replaces the X characters in place, which is why the template is a writable array.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const Bytes& content) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before the path is returned.
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()),
               static_cast<std::streamsize>(content.size()));
    return p;
  }
};

TEST_F(CryptoHashFile, MatchesHashBytesAndB3sum) {
  // The comparison with the b3sum tool runs only where it is installed.
  const bool have_b3sum = std::system("command -v b3sum >/dev/null 2>&1") == 0;
  for (std::size_t n : {0u, 1u, 1023u, 1024u, 65535u, 65536u, 65537u, 200000u, 1u << 21}) {
    Bytes content = vector_input(n);
    auto path = write("f" + std::to_string(n), content);
    int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto d = hash_file(fd);
    ASSERT_TRUE(d) << n;
    EXPECT_EQ(d->size, n);
    EXPECT_EQ(d->digest, hash_bytes(content)) << n;
    // F_GETFD fails on a closed descriptor, so -1 shows that hash_file took ownership of it.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1) << "descriptor closed";
    if (have_b3sum) {
      std::string out = testing::run_command("b3sum --no-names '" + path.string() + "'");
      EXPECT_EQ(out.substr(0, 64), to_hex(d->digest)) << n;
    }
  }
}

TEST_F(CryptoHashFile, ReadsFromTheCurrentPosition) {
  Bytes content = vector_input(1000);
  auto path = write("pos", content);
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 100, SEEK_SET), 100);
  auto d = hash_file(fd);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 900u);
  EXPECT_EQ(d->digest, hash_bytes(ByteView(content).subspan(100)));
}

TEST_F(CryptoHashFile, ReadErrorIsReturnedAndDescriptorClosed) {
  // Opening a directory for reading succeeds but read() on it fails with EISDIR, which gives a
  // read error without any special setup.
  int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  auto d = hash_file(fd);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), std::error_code(EISDIR, std::system_category()));
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  auto bad = hash_file(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().value(), EBADF);
}

}  // namespace
}  // namespace hv::crypto
