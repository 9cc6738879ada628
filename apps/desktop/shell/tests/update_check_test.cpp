// The update check and the installer download against a loopback HTTPS release site: answers,
// redirects, origins, time-outs, certificates and the download cap.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "hv/shell/updates/update_check.hpp"
#include "update_test_support.hpp"

namespace hv::shell {
namespace {

namespace fs = std::filesystem;

// Members are built in this order and destroyed in reverse. The folder must come first because the
// key, the certificates and the site's root all live in it, and the site needs the certificates.
struct SiteFixture {
  test::TempDir dir{"hv-update-site"};
  test::MinisignKeyPair key = test::make_minisign_key(dir.path(), "release");
  test::TestCertificates certs = test::make_test_certificates(dir.path());
  test::TestSite site{certs, dir / "www"};
};

// One site, key pair and certificate set serve the whole suite; each test gets its own
// `UpdateState` and describes its release anew.
class UpdateCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_fixture = new SiteFixture(); }
  static void TearDownTestSuite() {
    delete s_fixture;
    s_fixture = nullptr;
  }
  // Only the routes and the descriptions are reset. Files at the site's root, such as
  // `installer.bin`, stay until the next `publish` overwrites them.
  void SetUp() override {
    site().set_routes("{}");
    fs::remove_all(site().root() / "updates");
  }

  static const test::TestSite& site() { return s_fixture->site; }
  static const test::MinisignKeyPair& key() { return s_fixture->key; }

  // `timeout` bounds the check, and the download gets at least 600 seconds. With 1 second passed
  // in, the check gives up after 1 and a download after 600.
  UpdateSite update_site(std::chrono::seconds timeout = std::chrono::seconds(30)) const {
    UpdateSite s;
    s.base_url = site().base_url();
    s.public_key = key().configured_key();
    s.ca_file = s_fixture->certs.ca.string();
    s.check_timeout = timeout;
    // The downloads stream up to 256 MiB: under the sanitizers on a busy machine that takes
    // longer than a check may.
    s.download_timeout = std::max(timeout, std::chrono::seconds(600));
    return s;
  }

  std::unique_ptr<UpdateState> state(UpdateSite s) const {
    return std::make_unique<UpdateState>(s_fixture->dir / "updates.json", std::move(s));
  }
  std::unique_ptr<UpdateState> state() const { return state(update_site()); }

  // Puts an installer on the site, signed with the release key, and a description of it at the
  // alpha channel's endpoint.
  static void publish(std::string_view version, std::string_view installer_url,
                      std::string_view installer = "the new program") {
    // The installer is stored and signed at this fixed place whatever `installer_url` says, so a
    // test can name a wrong address while file and signature remain good.
    const fs::path file = site().root() / "installer.bin";
    test::write_file(file, installer);
    const fs::path sig = site().root() / "installer.bin.minisig";
    // The signed comment holds tab-separated fields. For 1.2.0 the file field is
    // `Halvorium_1.2.0_amd64.AppImage`, and the version is signed a second time in its own field.
    test::minisign_sign(key(), file, sig,
                        "timestamp:1\tfile:Halvorium_" + std::string(version) +
                            "_amd64.AppImage\tversion:" + std::string(version));
    // The description carries the whole text of the .minisig file in base64, not just its
    // signature line.
    write_description(version, installer_url, hv::base64_encode(test::read_file(sig)));
  }

  static void write_description(std::string_view version, std::string_view url,
                                std::string_view signature) {
    fs::create_directories(site().root() / "updates" / "alpha");
    // The arguments are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes. The `\t` in the notes sits in a raw string and reaches the parser as a JSON
    // escape for a tab.
    test::write_file(site().root() / "updates" / "alpha" / "linux.json",
                     R"({"version":")" + std::string(version) +
                         R"(","notes":"Fixes\tand more","pub_date":"2026-12-01T10:00:00Z",)"
                         R"("platforms":{"linux-x86_64":{"url":")" +
                         std::string(url) + R"(","signature":")" + std::string(signature) +
                         R"("}}})");
  }

  // Flattens the three kinds of answer into one string, so a table can compare them. A failure
  // gives its bare code, an offer gives "release " and the version.
  static std::string outcome_code(const CheckAnswer& a) {
    if (const auto* f = std::get_if<CheckFailed>(&a)) return f->code;
    if (std::holds_alternative<NoRelease>(a)) return "no release";
    return "release " + std::get<Release>(a).version;
  }

  static SiteFixture* s_fixture;
};

SiteFixture* UpdateCheck::s_fixture = nullptr;

TEST_F(UpdateCheck, OffersANewerReleaseAndRecordsIt) {
  publish("1.2.0", site().origin() + "/installer.bin");
  auto st = state();
  const CheckAnswer a = run_update_check(*st);
  ASSERT_EQ(outcome_code(a), "release 1.2.0");
  EXPECT_EQ(std::get<Release>(a).url, site().origin() + "/installer.bin");
  const UpdateStatus s = st->status();
  ASSERT_TRUE(s.available);
  EXPECT_EQ(s.available->version, "1.2.0");
  // The tab between "Fixes" and "and" is dropped from the notes, not turned into a space.
  EXPECT_EQ(s.available->notes, "Fixesand more");
  // 2026-12-01T10:00:00Z in seconds since 1970: 1,796,083,200 for midnight plus 36,000 for ten
  // hours.
  EXPECT_EQ(s.available->date, (hv::Timestamp{1'796'119'200, 0}));
  EXPECT_TRUE(s.last_checked_at);
  EXPECT_FALSE(s.last_error);

  auto bytes = download_release(*st, std::get<Release>(a));
  ASSERT_TRUE(bytes) << bytes.error();
  // The first star unwraps the result, the second the pointer to the downloaded bytes.
  EXPECT_EQ(**bytes, "the new program");
}

TEST_F(UpdateCheck, AnswersOfTheSite) {
  publish("1.2.0", site().origin() + "/installer.bin");
  const std::string endpoint = "/updates/alpha/linux.json";
  struct Case {
    std::string name;
    std::string route;  // the endpoint's answer, empty for the published file
    std::string expected;
  };
  // A route set for the endpoint hides the published file there, so the redirects lead to this
  // copy under another name.
  const std::string description = "/updates/alpha/linux.json.real";
  fs::copy_file(site().root() / "updates/alpha/linux.json",
                site().root() / "updates/alpha/linux.json.real");
  // n redirects in a row, all on the site.
  const auto hops = [&](int n) {
    // The endpoint itself answers the first redirect and `/hop/k` accounts for k + 1 more.
    // `hops(4)` starts at `/hop/2`, which makes 1 + 3 = 4.
    if (n == 1) return R"({"redirect":")" + description + R"("})";
    return R"({"redirect":"/hop/)" + std::to_string(n - 2) + description + R"("})";
  };
  // Four redirects are followed and the fifth is refused. The older release has an empty platform
  // list and still answers "no release", not "update_unavailable", so the version is judged before
  // the platform entry is needed. The release candidate is newer than the running 0.2.0-alpha.2
  // but is not offered on the alpha channel.
  const Case cases[] = {
      {"200", "", "release 1.2.0"},
      {"204 No Content", R"({"status":204})", "no release"},
      {"404", R"({"status":404})", "update_unavailable"},
      {"500", R"({"status":500})", "update_unavailable"},
      {"one redirect", hops(1), "release 1.2.0"},
      {"four redirects", hops(4), "release 1.2.0"},
      {"five redirects", hops(5), "update_unavailable"},
      {"redirect to another host",
       R"({"redirect":"https://localhost:{port})" + description + R"("})", "update_unavailable"},
      {"redirect to http", R"({"redirect":"http://127.0.0.1:{port})" + description + R"("})",
       "update_unavailable"},
      {"malformed JSON", R"({"body":"{\"version\":\"1.2.0\",\"platforms\":"})",
       "update_unavailable"},
      {"not a release description", R"({"body":"[1,2]"})", "update_unavailable"},
      {"version not semantic", R"({"body":"{\"version\":\"1.2\",\"platforms\":{}}"})",
       "update_unavailable"},
      {"no entry for this platform",
       R"({"body":"{\"version\":\"1.2.0\",\"platforms\":{\"windows-x86_64\":{\"url\":\"x\",\"signature\":\"y\"}}}"})",
       "update_unavailable"},
      {"an older release", R"({"body":"{\"version\":\"0.1.0\",\"platforms\":{}}"})", "no release"},
      {"a release candidate", R"({"body":"{\"version\":\"0.3.0-rc.1\",\"platforms\":{}}"})",
       "no release"},
      {"endless data", R"({"endless":true})", "update_unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty route leaves the table empty, so the site serves the published file.
    site().set_routes(c.route.empty() ? "{}" : R"({")" + endpoint + R"(":)" + c.route + "}");
    // A new state for each row, so no result of an earlier row can show in the status.
    auto st = state();
    EXPECT_EQ(outcome_code(run_update_check(*st)), c.expected);
    const UpdateStatus s = st->status();
    EXPECT_TRUE(s.last_checked_at);
    // `rfind` with position 0 is a starts-with test: "release 1.2.0" matches, while "no release"
    // does not although it contains the word.
    EXPECT_EQ(s.available.has_value(), c.expected.rfind("release", 0) == 0);
  }
}

TEST_F(UpdateCheck, InstallerMustComeFromTheUpdateSite) {
  const std::string port = std::to_string(site().port());
  // An origin is scheme, host and port. The first three addresses each differ from the site's in
  // one of these, and the last is relative and has no origin at all.
  for (const std::string& url :
       {"https://localhost:" + port + "/installer.bin",
        "http://127.0.0.1:" + port + "/installer.bin",
        std::string("https://127.0.0.1:1/installer.bin"), std::string("/installer.bin")}) {
    SCOPED_TRACE(url);
    publish("1.2.0", url);
    auto st = state();
    // The address is refused by the check itself, so such a release is neither offered nor shown
    // as available.
    EXPECT_EQ(outcome_code(run_update_check(*st)), "update_unavailable");
    EXPECT_FALSE(st->status().available);
  }
}

TEST_F(UpdateCheck, UnreachableSitesAreOffline) {
  publish("1.2.0", site().origin() + "/installer.bin");
  // A certificate the client does not trust.
  UpdateSite untrusted = update_site();
  // The site's certificate was issued by the other authority, so the TLS handshake fails. That
  // answers "offline", the same code as an unreachable host.
  untrusted.ca_file = s_fixture->certs.other_ca.string();
  auto st = state(untrusted);
  EXPECT_EQ(outcome_code(run_update_check(*st)), "offline");
  EXPECT_EQ(st->status().last_error, "offline");
  // The system's CA store does not know the test authority either.
  UpdateSite system_store = update_site();
  system_store.ca_file.clear();
  EXPECT_EQ(outcome_code(run_update_check(*state(system_store))), "offline");
  // A closed port.
  UpdateSite closed = update_site();
  closed.base_url = "https://127.0.0.1:1/";
  EXPECT_EQ(outcome_code(run_update_check(*state(closed))), "offline");
  // A site that does not answer within the time-out.
  site().set_routes(R"({"/updates/alpha/linux.json":{"slow":5}})");
  // Only the check's limit is lowered to 1 second; the download limit stays at 600.
  EXPECT_EQ(outcome_code(run_update_check(*state(update_site(std::chrono::seconds(1))))),
            "offline");
}

TEST_F(UpdateCheck, BaseUrlMustBeHttps) {
  UpdateSite plain = update_site();
  plain.base_url = "http://127.0.0.1:" + std::to_string(site().port()) + "/";
  // The two bad base addresses have different codes: a well-formed one that is not https answers
  // "update_failed", one that cannot be parsed answers "update_unavailable".
  EXPECT_EQ(outcome_code(run_update_check(*state(plain))), "update_failed");
  plain.base_url = "not an address";
  EXPECT_EQ(outcome_code(run_update_check(*state(plain))), "update_unavailable");
}

TEST_F(UpdateCheck, DownloadAnswers) {
  publish("1.2.0", site().origin() + "/installer.bin");
  auto st = state();
  // `std::get` throws if the check offered nothing, which ends the test here. The release is
  // fetched once, before the routes change, and reused for every row.
  const Release release = std::get<Release>(run_update_check(*st));
  // The redirect row needs a target other than `/installer.bin`, whose own route would answer with
  // the redirect again.
  fs::copy_file(site().root() / "installer.bin", site().root() / "installer.copy");
  struct Case {
    std::string name;
    std::string route;
    std::string expected;
  };
  // This leads to the same server and the same good file under another host name, so the refusal
  // can only come from the origin rule.
  const std::string cross = R"({"redirect":"https://localhost:{port}/installer.bin"})";
  const Case cases[] = {
      {"404", R"({"status":404})", "offline"},
      {"redirect to another host", cross, "offline"},
      {"same-origin redirect", R"({"redirect":"/hop/2/installer.copy"})", ""},
      {"endless data", R"({"endless":true})", "update_unavailable"},
      {"other bytes", R"({"body":"a different program"})", "update_signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site().set_routes(R"({"/installer.bin":)" + c.route + "}");
    auto bytes = download_release(*st, release);
    // A finished download becomes the empty string. A 404 here is "offline", while a 404 for the
    // description is "update_unavailable".
    EXPECT_EQ(bytes ? std::string() : bytes.error(), c.expected);
  }
}

// The cap of 268,435,456 bytes: exactly that many are taken, one more is refused while it arrives.
TEST_F(UpdateCheck, DownloadCapIsExact) {
  const fs::path big = s_fixture->dir / "big.bin";
  const fs::path sig = s_fixture->dir / "big.bin.minisig";
  {
    // Creating an empty file and extending it gives 256 MiB of zeros without holding them in
    // memory.
    std::ofstream(big, std::ios::binary).close();
    fs::resize_file(big, kMaxDownloadBytes);  // zeros, as the site streams them
  }
  test::minisign_sign(key(), big, sig, "timestamp:1\tfile:big\tversion:1.2.0");
  // Only the signature is needed from here on; the site produces the zeros itself.
  fs::remove(big);
  // Built by hand instead of by a check, so the size and the signature alone decide the outcome.
  Release release{"1.2.0", std::nullopt, std::nullopt, site().origin() + "/big.bin",
                  hv::base64_encode(test::read_file(sig))};
  auto st = state();
  site().set_routes(R"({"/big.bin":{"zeros":268435456}})");
  auto bytes = download_release(*st, release);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ((*bytes)->size(), kMaxDownloadBytes);
  // Drops the first 256 MiB before the second download begins.
  bytes = {};
  site().set_routes(R"({"/big.bin":{"zeros":268435457}})");
  // One byte over the cap, 268,435,457. Bytes that fail the signature answer "update_signature",
  // so this code shows that the size was what refused them.
  EXPECT_EQ(download_release(*st, release).error(), "update_unavailable");
}

}  // namespace
}  // namespace hv::shell
