#pragma once
// Fixtures of the update tests, made at test time: a temporary folder, a minisign key pair made by
// the minisign tool, and signatures made by it.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hv/base/base64.hpp"

namespace hv::shell::test {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(std::string_view name = "hv-update") {
    std::string pattern = (fs::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  const fs::path& path() const { return m_path; }
  fs::path operator/(std::string_view name) const { return m_path / name; }

 private:
  fs::path m_path;
};

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Runs a shell command line; its exit code (-1 when it did not exit normally).
inline int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A key pair made by the minisign tool, without a password. Test-only: it lives in a temporary
// folder and is thrown away with it.
struct MinisignKeyPair {
  fs::path public_file;
  fs::path secret_file;

  // The configured form of the public key: the base64 of the whole public-key file.
  std::string configured_key() const { return hv::base64_encode(read_file(public_file)); }
};

inline MinisignKeyPair make_minisign_key(const fs::path& folder, std::string_view name) {
  MinisignKeyPair k{folder / (std::string(name) + ".pub"), folder / (std::string(name) + ".key")};
  const std::string cmd = std::string(HV_MINISIGN) + " -G -W -f -p " +
                          shell_quote(k.public_file.string()) + " -s " +
                          shell_quote(k.secret_file.string()) + " >/dev/null 2>&1 </dev/null";
  if (run(cmd) != 0) throw std::runtime_error("minisign -G failed");
  return k;
}

// Signs `file` into `sig_file` with the trusted comment given; `legacy` makes an "Ed" signature of
// the file itself instead of its hash.
inline void minisign_sign(const MinisignKeyPair& key, const fs::path& file,
                          const fs::path& sig_file, std::string_view trusted_comment,
                          bool legacy = false) {
  const std::string cmd = std::string(HV_MINISIGN) + " -S" + (legacy ? " -l" : "") + " -s " +
                          shell_quote(key.secret_file.string()) + " -m " +
                          shell_quote(file.string()) + " -x " + shell_quote(sig_file.string()) +
                          " -t " + shell_quote(trusted_comment) + " >/dev/null 2>&1 </dev/null";
  if (run(cmd) != 0) throw std::runtime_error("minisign -S failed");
}

// The verdict of `minisign -V` on a file and its signature.
inline bool minisign_accepts(const MinisignKeyPair& key, const fs::path& file,
                             const fs::path& sig_file) {
  const std::string cmd = std::string(HV_MINISIGN) + " -V -q -p " +
                          shell_quote(key.public_file.string()) + " -m " +
                          shell_quote(file.string()) + " -x " + shell_quote(sig_file.string()) +
                          " >/dev/null 2>&1 </dev/null";
  return run(cmd) == 0;
}

}  // namespace hv::shell::test
