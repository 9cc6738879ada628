#pragma once
// Fixtures of the update tests, made at test time: a minisign key pair made by the minisign tool,
// signatures made by it, test certificates and the scripted release site.

#include <signal.h>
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

#include <hv/test_support/files.hpp>

#include "hv/base/base64.hpp"
#include "test_support.hpp"

namespace hv::shell::test {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

using ::hv::test_support::read_file;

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

// A certificate authority and a certificate for 127.0.0.1 and localhost signed by it, made with
// openssl; `other_ca` is a second authority that signed nothing the site shows.
struct TestCertificates {
  fs::path ca;
  fs::path other_ca;
  fs::path site_cert;
  fs::path site_key;
};

inline TestCertificates make_test_certificates(const fs::path& folder) {
  TestCertificates c{folder / "ca.pem", folder / "other-ca.pem", folder / "site.pem",
                     folder / "site.key"};
  const std::string openssl = HV_OPENSSL;
  const auto q = [](const fs::path& p) { return shell_quote(p.string()); };
  const std::string quiet = " >/dev/null 2>&1 </dev/null";
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const auto make_ca = [&](const fs::path& cert, const fs::path& key, std::string_view name) {
    return run(openssl + " req -x509" + ec + " -keyout " + q(key) + " -out " + q(cert) +
               " -days 2 -subj " + shell_quote("/CN=" + std::string(name)) +
               " -addext basicConstraints=critical,CA:TRUE"
               " -addext keyUsage=critical,keyCertSign,cRLSign" +
               quiet) == 0;
  };
  const fs::path ca_key = folder / "ca.key";
  const fs::path ext = folder / "site.ext";
  write_file(ext,
             "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
             "extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  const bool ok = make_ca(c.ca, ca_key, "Update test CA") &&
                  make_ca(c.other_ca, folder / "other-ca.key", "Another test CA") &&
                  run(openssl + " req" + ec + " -keyout " + q(c.site_key) + " -out " +
                      q(folder / "site.csr") + " -subj /CN=127.0.0.1" + quiet) == 0 &&
                  run(openssl + " x509 -req -in " + q(folder / "site.csr") + " -CA " + q(c.ca) +
                      " -CAkey " + q(ca_key) + " -CAcreateserial -out " + q(c.site_cert) +
                      " -days 2 -extfile " + q(ext) + quiet) == 0;
  if (!ok) throw std::runtime_error("openssl could not make the test certificates");
  return c;
}

// The scripted HTTPS release site (update_site.py) on 127.0.0.1, serving `root`.
class TestSite {
 public:
  TestSite(const TestCertificates& certs, fs::path root) : m_root(std::move(root)) {
    fs::create_directories(m_root);
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    m_pid = ::fork();
    if (m_pid == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string script =
          std::string(HV_SOURCE_DIR) + "/apps/desktop/shell/tests/update_site.py";
      ::execl(HV_PYTHON3, HV_PYTHON3, script.c_str(), certs.site_cert.c_str(),
              certs.site_key.c_str(), m_root.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char ch = 0;
    while (::read(out[0], &ch, 1) == 1 && ch != '\n') line += ch;
    ::close(out[0]);
    m_port = std::atoi(line.c_str());
    if (m_port <= 0) throw std::runtime_error("the test site did not start");
  }
  TestSite(const TestSite&) = delete;
  TestSite& operator=(const TestSite&) = delete;
  ~TestSite() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGKILL);
      ::waitpid(m_pid, nullptr, 0);
    }
  }

  int port() const { return m_port; }
  std::string origin() const { return "https://127.0.0.1:" + std::to_string(m_port); }
  std::string base_url() const { return origin() + "/"; }
  const fs::path& root() const { return m_root; }
  // Replaces the scripted routes (a JSON object from path to answer).
  void set_routes(std::string_view json) const { write_file(m_root / "_routes.json", json); }

 private:
  fs::path m_root;
  pid_t m_pid = -1;
  int m_port = 0;
};

}  // namespace hv::shell::test
