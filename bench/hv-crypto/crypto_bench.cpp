// hv-crypto against the raw libraries it wraps, on the same machine.
//
//   hv-crypto-bench [--hv_file=PATH] [benchmark flags]
//
// The file benchmarks hash a 1 GiB file (created on first use, then read from
// the page cache); set HV_BENCH_FILE to choose where it lives.

#include <hv/crypto/crypto.hpp>

#include <argon2.h>
#include <benchmark/benchmark.h>
#include <blake3.h>
#include <sodium.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace hv::crypto;

// 2^30, or 1,073,741,824 bytes. Both the reuse test in bench_file and the length of the mapping
// rely on the file having exactly this size.
constexpr std::size_t kFileSize = std::size_t{1} << 30;

// The raw figures use libsodium as a program would: initialised, so that it
// picks its fastest implementations (hv-crypto does the same on first use).
const int kSodiumReady = sodium_init();

// An existing file is accepted by its size alone; its content is not looked at. A file of another
// size is truncated and rewritten, so HV_BENCH_FILE must not name anything worth keeping.
std::string bench_file() {
  const char* env = std::getenv("HV_BENCH_FILE");
  std::string path = env != nullptr ? env : "/tmp/hv-crypto-bench-1g.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == kFileSize) {
    return path;
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) std::abort();
  std::vector<std::uint8_t> chunk(1 << 20);
  // The cast keeps the low eight bits: index 0 gives 7, index 8 gives 255 and index 9 gives 30
  // (286 - 256).
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::size_t done = 0; done < kFileSize; done += chunk.size()) {
    // Writes the chunk's number into its first byte: at 3 MiB, done >> 20 is 3. The number wraps
    // at 256, so chunk 256 equals chunk 0.
    chunk[0] = static_cast<std::uint8_t>(done >> 20);
    // A short write also aborts. The file left behind then has the wrong size, so the next run
    // writes it again.
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) std::abort();
  }
  ::close(fd);
  return path;
}

// The path is fetched before the loop, so creating the file is not timed, while opening it is.
void BM_HashFile_Ours(benchmark::State& state) {
  const std::string path = bench_file();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    auto d = hash_file(fd);
    if (!d) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_HashFile_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The official C library over the same reads, without our wrapper.
void BM_HashFile_RawBlake3(benchmark::State& state) {
  const std::string path = bench_file();
  // Allocated once outside the loop. At 64 KiB a read, the file takes at least 16,384 calls and a
  // last one that returns 0.
  std::vector<std::uint8_t> buf(64 * 1024);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    blake3_hasher h;
    blake3_hasher_init(&h);
    ssize_t n;
    while ((n = ::read(fd, buf.data(), buf.size())) > 0) {
      blake3_hasher_update(&h, buf.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_HashFile_RawBlake3)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// The official C library over a mapping of the file, as b3sum hashes it by
// default: no copy out of the page cache, but hash_file cannot work this way
// (a file that shrinks while mapped ends the process with SIGBUS).
void BM_HashFile_RawBlake3Mapped(benchmark::State& state) {
  const std::string path = bench_file();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    // Maps kFileSize bytes without asking for the file's size; bench_file has made sure that they
    // match.
    void* map = ::mmap(nullptr, kFileSize, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) std::abort();
    blake3_hasher h;
    blake3_hasher_init(&h);
    // One call covers the whole mapping, so the page faults fall inside the hashing. The hasher
    // keeps no pointer to its input, which is why the mapping can go before the digest is
    // finalised.
    blake3_hasher_update(&h, map, kFileSize);
    ::munmap(map, kFileSize);
    ::close(fd);
    std::uint8_t out[32];
    blake3_hasher_finalize(&h, out, 32);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_HashFile_RawBlake3Mapped)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Takes its costs from the policy's default, while the raw run below has them as literals. The two
// compare only as long as that default is 3 passes, 65536 KiB and 4 lanes.
void BM_PassphraseKey_Ours(benchmark::State& state) {
  const auto& p = kSlotKdfPolicy;
  std::uint8_t salt[16] = {1, 2, 3};
  for (auto _ : state) {
    auto k = derive_passphrase_key("correct horse battery staple", salt, p.default_kdf, p.minimum,
                                   p.maximum);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_PassphraseKey_Ours)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PassphraseKey_RawArgon2(benchmark::State& state) {
  std::uint8_t salt[16] = {1, 2, 3};
  // A mutable copy for argon2_context. The zeroed context sets no flag to clear the password, so
  // the string can be used again in each iteration.
  std::string pwd = "correct horse battery staple";
  for (auto _ : state) {
    std::uint8_t out[32];
    argon2_context ctx{};
    ctx.out = out;
    ctx.outlen = 32;
    ctx.pwd = reinterpret_cast<std::uint8_t*>(pwd.data());
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt;
    ctx.saltlen = 16;
    ctx.t_cost = 3;
    ctx.m_cost = 65536;
    ctx.lanes = 4;
    ctx.threads = 4;
    ctx.version = ARGON2_VERSION_13;
    if (argon2_ctx(&ctx, Argon2_id) != ARGON2_OK) state.SkipWithError("argon2 failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_PassphraseKey_RawArgon2)->Unit(benchmark::kMillisecond)->UseRealTime();

// A fixed key of 32 equal bytes, loaded once and shared by the envelope benchmarks, so that both
// sides of each pair work with the same key.
const SecretKey32& bench_key() {
  static SecretKey32 key = std::move(*load_secret_key(std::vector<std::uint8_t>(32, 9)));
  return key;
}

// The plaintext size comes from Arg, 1024 or 65536 bytes. The 51 bytes of associated data are
// authenticated too but are not counted in the throughput.
void BM_SealEnvelope_Ours(benchmark::State& state) {
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x41);
  std::uint8_t ad[51] = {};
  for (auto _ : state) {
    auto e = seal_envelope(bench_key(), ad, pt);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealEnvelope_Ours)->Arg(1024)->Arg(65536);

// Builds the envelope by hand: 1 leading byte, 24 bytes of nonce, the ciphertext and a 16-byte
// tag. That is 41 bytes more than the plaintext, so 1024 bytes become 1065.
void BM_SealEnvelope_RawSodium(benchmark::State& state) {
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x41);
  std::vector<std::uint8_t> out(pt.size() + 41);
  std::uint8_t ad[51] = {};
  for (auto _ : state) {
    out[0] = 1;
    // A new random nonce for each message belongs to the cost of sealing, so it is drawn inside
    // the loop.
    randombytes_buf(out.data() + 1, 24);
    unsigned long long n = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &n, pt.data(), pt.size(), ad,
                                               sizeof ad, nullptr, out.data() + 1,
                                               bench_key().data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealEnvelope_RawSodium)->Arg(1024)->Arg(65536);

void BM_OpenEnvelope_Ours(benchmark::State& state) {
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x41);
  std::uint8_t ad[51] = {};
  // Sealed once before the loop, so only opening is timed.
  auto env = seal_envelope(bench_key(), ad, pt);
  for (auto _ : state) {
    auto p = open_envelope(bench_key(), ad, *env);
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenEnvelope_Ours)->Arg(1024)->Arg(65536);

// Opens an envelope made by seal_envelope, so it depends on that layout: the nonce at offset 1,
// and the ciphertext with its tag from offset 25 on. The leading byte is not examined. The output
// buffer is reused, so no allocation is timed.
void BM_OpenEnvelope_RawSodium(benchmark::State& state) {
  std::vector<std::uint8_t> pt(static_cast<std::size_t>(state.range(0)), 0x41);
  std::uint8_t ad[51] = {};
  auto env = seal_envelope(bench_key(), ad, pt);
  std::vector<std::uint8_t> out(pt.size());
  for (auto _ : state) {
    unsigned long long n = 0;
    int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &n, nullptr, env->data() + 25,
                                                        env->size() - 25, ad, sizeof ad,
                                                        env->data() + 1, bench_key().data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_OpenEnvelope_RawSodium)->Arg(1024)->Arg(65536);

// A 200-byte message signed with a new key for each object. The message's initialiser runs before
// the constructor's body, so it is filled when it is signed. The private key ends with the
// constructor; verifying needs only what is kept.
struct SignedMessage {
  PublicKey32 pk;
  std::vector<std::uint8_t> msg = std::vector<std::uint8_t>(200, 0x17);
  Signature64 sig;
  SignedMessage() {
    auto key = generate_signing_key();
    pk = key->public_key();
    sig = sign_message(*key, msg);
  }
};

void BM_VerifySignature_Ours(benchmark::State& state) {
  SignedMessage m;
  for (auto _ : state) {
    auto r = verify_signature(m.pk, m.msg, m.sig);
    benchmark::DoNotOptimize(r);
  }
  // Counts one item per verification, so the report gives verifications per second.
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature_Ours);

// The same check without the wrapper, on a message of equal length but with its own key and
// signature.
void BM_VerifySignature_RawSodium(benchmark::State& state) {
  SignedMessage m;
  for (auto _ : state) {
    int rc = crypto_sign_verify_detached(m.sig.data(), m.msg.data(), m.msg.size(), m.pk.data());
    benchmark::DoNotOptimize(rc);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_VerifySignature_RawSodium);

}  // namespace

BENCHMARK_MAIN();
