// Installing an update: the release file names, the replacement of the program file (atomic under
// a kill at every step), the restart, the command's steps and phases, and the table of the classic
// update-system attacks against a loopback release site, with minisign -V as the oracle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "hv/base/fault.hpp"
#include "hv/shell/updates/minisign.hpp"
#include "hv/shell/updates/update_check.hpp"
#include "hv/shell/updates/update_commands.hpp"
#include "hv/shell/updates/update_install.hpp"
#include "update_test_support.hpp"

namespace hv::shell {
namespace {

namespace fs = std::filesystem;

// Both programs are shell scripts that write one word into the file named by their first argument,
// so a test can see which of them ran.
constexpr std::string_view kOldProgram = "#!/bin/sh\necho old > \"$1\"\n";
constexpr std::string_view kNewProgram = "#!/bin/sh\necho new > \"$1\"\n";

// The entries of `dir` other than `except`, sorted.
std::vector<fs::path> entries_besides(const fs::path& dir, std::string_view except) {
  std::vector<fs::path> found;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != except) found.push_back(e.path());
  // A directory iterator has no defined order; sorting makes the lists comparable.
  std::sort(found.begin(), found.end());
  return found;
}

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // The mask keeps the set-id and sticky bits as well as the permissions. A file that cannot be
  // examined gives 0, which no test here expects.
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(ReleaseFileNames, TableAndSignedName) {
  EXPECT_EQ(lookup_release_file_name("linux", "1.2.0"), "Halvorium_1.2.0_amd64.AppImage");
  EXPECT_EQ(lookup_release_file_name("windows", "1.2.0-beta.1"),
            "Halvorium_1.2.0-beta.1_x64-setup.exe");
  EXPECT_EQ(lookup_release_file_name("macosDisk", "2.0.0"), "Halvorium_2.0.0_universal.dmg");
  // The `comment` entry is a template too: its `{version}` mark must have been filled in.
  EXPECT_EQ(lookup_release_file_name("comment", "1.0.0")->find("{version}"), std::string::npos);
  // An unknown platform gives no name, not a default one.
  EXPECT_EQ(lookup_release_file_name("android", "1.0.0"), std::nullopt);
  EXPECT_EQ(read_signed_file_name("not base64"), std::nullopt);
}

TEST(ProgramReplacement, WritesTheNewProgramAtomicallyAndRestartsIt) {
  test::TempDir dir("hv-install");
  const fs::path program = dir / "halvorium";
  test::write_file(program, kOldProgram);
  fs::permissions(program, fs::perms(0755));
  ASSERT_TRUE(install_update_blocking(program, kNewProgram));
  EXPECT_EQ(test::read_file(program), kNewProgram);
  // The new file takes over the mode of the old one. Without this the replaced program could lose
  // its execute bits.
  EXPECT_EQ(mode_of(program), 0755u);
  EXPECT_FALSE(fs::exists(dir / "halvorium.tmp"));

  // Restarted: the new program runs in place of the process that installed it.
  test::write_file(program, kOldProgram);
  const fs::path marker = dir / "marker";
  // `restart_program` puts another program in place of the calling process, so it runs in a child
  // and the test itself survives.
  const pid_t child = ::fork();
  if (child == 0) {
    // When both steps work, the child does not come back from the restart. Status 99 is reached
    // only if the install or the start of the new program failed.
    if (install_update_blocking(program, kNewProgram)) restart_program(program, {marker.string()});
    ::_exit(99);
  }
  int status = 0;
  // The new program keeps the child's process id, so the wait sees the end of the script itself.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // 0 is the exit status of the script, which tells it from the 99 above.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(test::read_file(marker), "new\n");

  // A folder that cannot be written (here: one that is not there) fails the install.
  EXPECT_EQ(install_update_blocking(dir / "missing" / "halvorium", kNewProgram).error(),
            "update_failed");
}

// A kill at each step of the replacement leaves the old or the new program file, whole.
TEST(ProgramReplacement, KillAtEveryStepLeavesOldOrNew) {
  // The names complete the fault points `update.install.<step>` and stand in the order the install
  // reaches them. The later comparisons rely on that order: the last two come after the rename.
  const char* const steps[] = {"created", "written", "flushed", "renamed", "folder_synced"};
  // Enough bytes that a partial write would show.
  const std::string big_new = std::string(kNewProgram) + "#" + std::string(1 << 20, 'n') + "\n";
  {
    test::TempDir dir("hv-install-count");
    const fs::path program = dir / "halvorium";
    test::write_file(program, kOldProgram);
    // Clears the fault settings when the block ends, so counting does not leak into the following
    // cases.
    hv::fault::ScopedDisarm disarm;
    hv::fault::start_counting();
    ASSERT_TRUE(install_update_blocking(program, big_new));
    // Ties the list above to the code: an install step with a new fault point changes the count,
    // and the list must then be extended too.
    EXPECT_EQ(hv::fault::count_reached("update.install.*"), std::size(steps));
  }
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    test::TempDir dir("hv-install-kill");
    const fs::path program = dir / "halvorium";
    test::write_file(program, kOldProgram);
    fs::permissions(program, fs::perms(0755));
    // The kill ends the whole process, so each step runs in a child and the parent examines what
    // is left on disk.
    const pid_t child = ::fork();
    if (child == 0) {
      // Armed after the fork, so only the child is affected and the parent's later install goes
      // through.
      hv::fault::arm_kill(std::string("update.install.") + step);
      (void)install_update_blocking(program, big_new);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have died from a signal. If the fault point were not reached it would exit
    // with 0, and the test would fail here instead of passing without a kill.
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = test::read_file(program);
    // The fault point "renamed" lies after the rename, so from there on the program's name already
    // belongs to the new file.
    const bool renamed =
        std::string_view(step) == "renamed" || std::string_view(step) == "folder_synced";
    EXPECT_EQ(now, renamed ? big_new : std::string(kOldProgram));
    // The mode holds on both sides of the rename, because the new file has it before it takes the
    // program's place.
    EXPECT_EQ(mode_of(program), 0755u);
    // A temporary file the kill left is the owner's alone until it is complete.
    for (const fs::path& left : entries_besides(dir.path(), "halvorium")) {
      // The temporary name starts with a dot, the program's name and another dot. After the rename
      // no such file is left and the loop has nothing to do.
      EXPECT_EQ(left.filename().string().rfind(".halvorium.", 0), 0u) << left;
      const bool complete = std::string_view(step) == "flushed";
      // At "created" and "written" the file has 0700; by "flushed" it has taken the program's
      // 0755. The final mode thus comes only once the contents are whole.
      EXPECT_EQ(mode_of(left), complete ? 0755u : 0700u) << left;
    }
    // A later install goes through over whatever the kill left.
    ASSERT_TRUE(install_update_blocking(program, kNewProgram));
    EXPECT_EQ(test::read_file(program), kNewProgram);
  }
  // A step that fails answers update_failed and leaves the old program before the rename.
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    test::TempDir dir("hv-install-fail");
    const fs::path program = dir / "halvorium";
    test::write_file(program, kOldProgram);
    hv::fault::ScopedDisarm disarm;
    // A failed step returns with EIO and the process goes on, unlike the kill above, so the
    // install can still clean up after itself.
    hv::fault::arm_fail(std::string("update.install.") + step, EIO);
    EXPECT_EQ(install_update_blocking(program, kNewProgram).error(), "update_failed");
    // A failure after the rename is reported as "update_failed" although the new program is
    // already in place. Callers cannot conclude from the error that the old one is still there.
    const bool renamed =
        std::string_view(step) == "renamed" || std::string_view(step) == "folder_synced";
    EXPECT_EQ(test::read_file(program), renamed ? kNewProgram : kOldProgram);
    // Holds for every step: before the rename the temporary file is removed, after it the file has
    // become the program.
    EXPECT_EQ(entries_besides(dir.path(), "halvorium"), std::vector<fs::path>{})
        << "no temporary file";
  }
}

// The temporary file is a new one with a random name: a link planted at "<program>.tmp" (or any
// file there) is neither followed nor removed, and no program file means nothing is written.
TEST(ProgramReplacement, PlantedTemporaryNameIsLeftAlone) {
  test::TempDir dir("hv-install-planted");
  const fs::path program = dir / "halvorium";
  const fs::path victim = dir / "victim";
  test::write_file(program, kOldProgram);
  test::write_file(victim, "someone else's file\n");
  fs::permissions(victim, fs::perms(0644));
  // Writing through this link would change the victim's contents or mode; both are compared after
  // the install.
  fs::create_symlink(victim, dir / "halvorium.tmp");
  ASSERT_TRUE(install_update_blocking(program, kNewProgram));
  EXPECT_EQ(test::read_file(program), kNewProgram);
  EXPECT_EQ(test::read_file(victim), "someone else's file\n");
  EXPECT_EQ(mode_of(victim), 0644u);
  EXPECT_TRUE(fs::is_symlink(dir / "halvorium.tmp"));
  EXPECT_EQ(entries_besides(dir.path(), "halvorium").size(), 2u);  // the link and the victim

  // No program file: refused without writing anything (before, "./.tmp" in the working folder).
  const fs::path cwd = fs::current_path();
  // With the working folder here, the relative name "halvorium" does point at an existing program.
  // It must be refused all the same, because only absolute paths are accepted.
  fs::current_path(dir.path());
  EXPECT_EQ(install_update_blocking(fs::path(), kNewProgram).error(), "update_failed");
  EXPECT_EQ(install_update_blocking("halvorium", kNewProgram).error(), "update_failed");
  // The working folder belongs to the whole process, so it is put back for the tests that follow.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(dir / ".tmp"));
  EXPECT_EQ(test::read_file(program), kNewProgram);
}

TEST(ProgramReplacement, ReplaceableCheck) {
  test::TempDir dir("hv-install-check");
  const fs::path program = dir / "halvorium";
  test::write_file(program, kOldProgram);
  // The check tries the folder by creating a file there, which must be gone again when it returns.
  EXPECT_TRUE(check_program_replaceable(program));
  EXPECT_EQ(entries_besides(dir.path(), "halvorium"), std::vector<fs::path>{}) << "probe removed";
  fs::create_directory(dir / "folder");
  // Each row breaks one condition: a path is given, it is absolute, it exists, it is a regular
  // file, and its folder accepts new files.
  const struct {
    fs::path program;
    const char* why;
  } refused[] = {
      {fs::path(), "no program file found"},
      {"halvorium", "a relative path"},
      {dir / "missing", "no such file"},
      {dir / "folder", "not a regular file"},
      // A regular file in a folder where no file can be created, even by root.
      {"/proc/version", "a folder that cannot be written"},
  };
  for (const auto& c : refused)
    EXPECT_EQ(check_program_replaceable(c.program).error(), "update_failed") << c.why;
  // Root ignores permission bits, so a folder with mode 0555 proves nothing for it and this part
  // is left out.
  if (::geteuid() != 0) {
    fs::permissions(dir.path(), fs::perms(0555));
    EXPECT_FALSE(check_program_replaceable(program)) << "a read-only folder";
    // Write permission is needed again so that the temporary folder can be emptied.
    fs::permissions(dir.path(), fs::perms(0755));
  }
}

// Which file an install replaces: the AppImage only when this process runs from its mount.
TEST(ProgramReplacement, ChoosesTheAppImageOnlyWhenRunningFromIt) {
  test::TempDir dir("hv-install-appimage");
  const fs::path image = dir / "Halvorium_1.1.0_amd64.AppImage";
  const fs::path other = dir / "Krita-5.2.AppImage";
  const fs::path mount = dir / ".mount_HalvorAbC123";
  const fs::path other_mount = dir / ".mount_KritaXyZ789";
  const fs::path spaced_mount = dir / ".mount_Halvor with space";
  const fs::path installed = dir / "usr-bin-halvorium";  // a packaged install
  // All of these files have the same contents, so the choices below cannot rest on what is inside
  // an image.
  for (const fs::path& f : {image, other, installed}) test::write_file(f, kOldProgram);
  for (const fs::path& d : {mount, other_mount, spaced_mount})
    fs::create_directories(d / "usr" / "bin");
  for (const fs::path& d : {mount, other_mount, spaced_mount})
    test::write_file(d / "usr" / "bin" / "halvorium", kOldProgram);
  // Builds one line in the layout of /proc/self/mountinfo: ids and device, root, mount point,
  // options, a lone dash, then type and source. A space in the mount point is written as `\040`,
  // as the kernel does, so the code under test has to undo it before comparing paths.
  const auto line = [](const fs::path& at, std::string_view type, const std::string& source) {
    std::string escaped;
    for (const char c : at.string()) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    return "1 0 0:50 / " + escaped + " ro,nosuid,nodev shared:7 - " + std::string(type) + " " +
           source + " ro,user_id=1000\n";
  };
  // An ordinary mount of `/` precedes the image's line in most rows. It contains every path as
  // well, so the mount of APPDIR itself has to be found.
  const std::string root_mount = "2 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
  const fs::path exe = mount / "usr" / "bin" / "halvorium";
  struct Case {
    const char* name;
    std::optional<std::string> appimage, appdir;
    fs::path exe;
    std::string mountinfo;
    fs::path expected;
  };
  // The image is chosen only if everything agrees: APPIMAGE is absolute and names an AppImage,
  // APPDIR is set and is a FUSE mount, the program runs from inside it, and the mount's source
  // fits the image. Each refused row breaks a part of this and falls back to the running program's
  // own path. A source given as a full path must be that image; a bare file name is accepted too,
  // as in the third row, where folder and source both fit `Halvorium_1.1.0_amd64.AppImage`.
  const Case cases[] = {
      {"no AppImage", std::nullopt, std::nullopt, installed, root_mount, installed},
      {"running from the image (source is the image)", image.string(), mount.string(), exe,
       root_mount + line(mount, "fuse.squashfuse", image.string()), image},
      {"running from the image (named mount folder)", image.string(), mount.string(), exe,
       root_mount +
           line(mount, "fuse.Halvorium_1.1.0_amd64.AppImage", "Halvorium_1.1.0_amd64.AppImage"),
       image},
      {"escaped mount point", image.string(), spaced_mount.string(),
       spaced_mount / "usr" / "bin" / "halvorium",
       root_mount + line(spaced_mount, "fuse", image.string()), image},
      {"APPDIR missing", image.string(), std::nullopt, exe,
       root_mount + line(mount, "fuse", image.string()), exe},
      // Started from a terminal of another AppImage: both variables name that one.
      {"inherited from another AppImage", other.string(), other_mount.string(), installed,
       root_mount + line(other_mount, "fuse", other.string()), installed},
      {"the mount is of another image", image.string(), mount.string(), exe,
       root_mount + line(mount, "fuse", other.string()), exe},
      {"mount folder named for another image", image.string(), other_mount.string(),
       other_mount / "usr" / "bin" / "halvorium",
       root_mount + line(other_mount, "fuse", "Krita-5.2.AppImage"),
       other_mount / "usr" / "bin" / "halvorium"},
      {"APPDIR not a mount (an extracted image)", image.string(), mount.string(), exe, root_mount,
       exe},
      {"APPDIR not a FUSE mount", image.string(), mount.string(), exe,
       root_mount + line(mount, "ext4", image.string()), exe},
      {"APPIMAGE not an AppImage", installed.string(), mount.string(), exe,
       root_mount + line(mount, "fuse", installed.string()), exe},
      {"relative APPIMAGE", "Halvorium_1.1.0_amd64.AppImage", mount.string(), exe,
       root_mount + line(mount, "fuse", "Halvorium_1.1.0_amd64.AppImage"), exe},
      {"no program file", std::nullopt, std::nullopt, fs::path(), root_mount, fs::path()},
  };
  for (const Case& c : cases) {
    // Environment, program path and mount table are passed in, so the choice depends on the
    // arguments and no real mount is needed.
    const auto chosen = choose_program_file({c.appimage, c.appdir, c.exe, c.mountinfo});
    // Having no program at all gives an empty optional, shown here as an empty path.
    EXPECT_EQ(chosen.value_or(fs::path()), c.expected) << c.name;
  }
}

// ---- the command against a loopback site ----

struct InstallFixture {
  test::TempDir dir{"hv-install-site"};
  test::MinisignKeyPair key = test::make_minisign_key(dir.path(), "release");
  test::MinisignKeyPair other = test::make_minisign_key(dir.path(), "other");
  test::TestCertificates certs = test::make_test_certificates(dir.path());
  test::TestSite site{certs, dir / "www"};
};

// A host whose session, audit and window are a script.
struct ScriptedHost {
  bool session_open = true;
  bool manage_vault = true;
  bool backup_at_audit = false;
  std::uint64_t serial = 7;
  std::vector<std::string> audit;  // the entries written
  std::vector<std::string> calls;  // touch, reload, witness, restart
  UpdateCommandHost host;

  explicit ScriptedHost(fs::path program) {
    host.require_manage_vault_serial = [this]() -> UpdateCommandResult<std::uint64_t> {
      // Recorded before the refusals, so a call that is refused still shows as activity.
      calls.push_back("touch");
      // A closed session is reported before a lacking permission, so "forbidden" implies that
      // somebody is signed in.
      if (!session_open) return hv::fail(UpdateCommandError::of("locked"));
      if (!manage_vault) return hv::fail(UpdateCommandError::of("forbidden"));
      return serial;
    };
    host.touch_activity = [this] { calls.push_back("touch"); };
    host.log_settings_changed =
        [this](const std::optional<std::string>& detail) -> UpdateCommandResult<void> {
      if (!session_open) return hv::fail(UpdateCommandError::of("locked"));
      if (!manage_vault) return hv::fail(UpdateCommandError::of("forbidden"));
      // No detail means that nothing changed: the session is still checked, but no entry is
      // written.
      if (detail) audit.push_back("settings.changed " + *detail);
      return {};
    };
    host.backup_running = [] { return false; };
    host.log_update_started_and_close_session =
        [this](std::uint64_t s, std::string_view from, std::string_view to,
               std::string_view channel) -> UpdateCommandResult<void> {
      // The serial taken at the start of the command must still be the current one. With 7 passed
      // in and 8 in force, the session was replaced in between and the install is refused.
      if (!session_open || s != serial) return hv::fail(UpdateCommandError::of("locked"));
      // Tested before the entry is written, so an install stopped by a backup leaves neither an
      // entry nor a closed session.
      if (backup_at_audit) return hv::fail(UpdateCommandError::of("busy"));
      audit.push_back("app.update_started " + std::string(from) + " " + std::string(to) + " " +
                      std::string(channel));
      // Closed only after the entry is in the list, because the entry is written through the
      // session.
      session_open = false;
      return {};
    };
    host.wait_for_witness_writes = [this] { calls.push_back("witness"); };
    host.reload_main_window = [this] { calls.push_back("reload"); };
    // Runs the job on the calling thread; true says that it ran to its end.
    host.run_blocking = [](const std::function<void()>& job) {
      job();
      return true;
    };
    // Records the call and returns, where a real restart would not come back. The command takes
    // the return as a failed start, so a completed install shows up as "update_failed" in these
    // tests.
    host.restart = [this](const fs::path& p) {
      calls.push_back("restart " + p.filename().string());
    };
    host.program = std::move(program);
  }
};

class InstallUpdate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { s_fixture = new InstallFixture(); }
  static void TearDownTestSuite() {
    delete s_fixture;
    s_fixture = nullptr;
  }
  // Every test starts with the old program at mode 0755, a new state and a new host. The site,
  // keys and certificates are shared by the suite.
  void SetUp() override {
    site().set_routes("{}");
    fs::remove_all(site().root() / "updates");
    m_program = s_fixture->dir / "halvorium";
    test::write_file(m_program, kOldProgram);
    fs::permissions(m_program, fs::perms(0755));
    m_state = std::make_unique<UpdateState>(s_fixture->dir / "updates.json", update_site());
    // The settings file outlives a test, and one test ends up storing another channel, so alpha
    // with checks on is written again each time.
    ASSERT_TRUE(m_state->apply_settings({UpdateChannel::alpha, true}));
    m_host = std::make_unique<ScriptedHost>(m_program);
  }

  static const test::TestSite& site() { return s_fixture->site; }

  static UpdateSite update_site() {
    UpdateSite s;
    s.base_url = site().base_url();
    s.public_key = s_fixture->key.configured_key();
    s.ca_file = s_fixture->certs.ca.string();
    return s;
  }

  // File name and version are separate arguments, so a signed comment can be made to contradict
  // itself.
  static std::string comment(std::string_view file_version, std::string_view signed_version) {
    return "timestamp:1\tfile:Halvorium_" + std::string(file_version) +
           "_amd64.AppImage\tversion:" + std::string(signed_version);
  }

  struct Signed {
    std::string installer;
    std::string signature_file;  // the text of the .minisig file
  };

  // The scratch files are reused by every call. Both parts are returned as text, so a later call
  // cannot change an earlier result.
  static Signed sign(std::string_view installer, std::string_view trusted_comment,
                     const test::MinisignKeyPair& key, bool legacy = false) {
    const fs::path file = s_fixture->dir / "to-sign";
    const fs::path sig = s_fixture->dir / "to-sign.minisig";
    test::write_file(file, installer);
    // The comment passed here is covered by minisign's second signature, so changing it afterwards
    // makes the verification fail.
    test::minisign_sign(key, file, sig, trusted_comment, legacy);
    return {std::string(installer), test::read_file(sig)};
  }

  // Publishes a description of `version` at the alpha endpoint whose installer is `installer`
  // (served as /installer.bin) with the signature text given (not yet base64).
  static void publish(std::string_view version, std::string_view installer,
                      std::string_view signature_file, std::string_view channel = "alpha",
                      std::string url = "") {
    test::write_file(site().root() / "installer.bin", installer);
    // An empty address stands for the site's own installer. The installer file is written in
    // either case.
    if (url.empty()) url = site().origin() + "/installer.bin";
    fs::create_directories(site().root() / "updates" / channel);
    test::write_file(site().root() / "updates" / channel / "linux.json",
                     R"({"version":")" + std::string(version) +
                         R"(","platforms":{"linux-x86_64":{"url":")" + url + R"(","signature":")" +
                         hv::base64_encode(signature_file) + R"("}}})");
  }

  // Description, signed file name and signed version all agree, so nothing but the state of the
  // host can stop this install.
  static void publish_good(std::string_view version) {
    const Signed s = sign(kNewProgram, comment(version, version), s_fixture->key);
    publish(version, s.installer, s.signature_file);
  }

  // Runs the command and requires that its claim is gone afterwards, whatever the outcome. It does
  // not fit a test in which another install holds the claim; there `install_update` is called
  // directly.
  std::string install(std::string_view version) {
    auto r = install_update(m_host->host, *m_state, version);
    EXPECT_FALSE(m_state->installing());
    return r ? std::string("answered") : r.error().code;
  }

  static InstallFixture* s_fixture;
  fs::path m_program;
  std::unique_ptr<UpdateState> m_state;
  std::unique_ptr<ScriptedHost> m_host;
};

InstallFixture* InstallUpdate::s_fixture = nullptr;

TEST_F(InstallUpdate, InstallsTheSignedReleaseThroughEveryPhase) {
  publish_good("1.2.0");
  auto r = install_update(m_host->host, *m_state, "1.2.0");
  // The scripted restart returns, so the command reports that the new program did not start.
  ASSERT_FALSE(r);
  EXPECT_EQ(test::read_file(m_program), kNewProgram);
  EXPECT_EQ(mode_of(m_program), 0755u);
  EXPECT_EQ(m_host->audit,
            std::vector<std::string>{"app.update_started 0.2.0-alpha.2 1.2.0 alpha"});
  // The order matters: the guard comes first, the witness writes are awaited before the window is
  // reloaded, and the restart comes last because nothing can run after it.
  EXPECT_EQ(m_host->calls,
            (std::vector<std::string>{"touch", "witness", "reload", "restart halvorium"}));
  // The session was closed together with the audit entry, before the program file was replaced.
  EXPECT_FALSE(m_host->session_open);
  EXPECT_TRUE(fs::exists(s_fixture->dir / "updates.json"));
}

TEST_F(InstallUpdate, RefusalsBeforeAndAroundTheInstall) {
  publish_good("1.2.0");
  m_host->session_open = false;
  EXPECT_EQ(install("1.2.0"), "locked");
  m_host->session_open = true;
  m_host->manage_vault = false;
  EXPECT_EQ(install("1.2.0"), "forbidden");
  m_host->manage_vault = true;

  // Another install holds the claim: the flag stays set for it.
  ASSERT_TRUE(m_state->claim_install());
  // Called directly because the claim must survive the refusal: the losing command may not clear a
  // flag it did not set.
  EXPECT_EQ(install_update(m_host->host, *m_state, "1.2.0").error().code, "update_installing");
  EXPECT_TRUE(m_state->installing());
  m_state->clear_installing();

  m_host->host.backup_running = [] { return true; };
  // A running backup is noticed up front here, unlike the case further down, where it appears only
  // at the audit step.
  EXPECT_EQ(install("1.2.0"), "busy");
  m_host->host.backup_running = [] { return false; };

  // The site offers another version than the one accepted.
  EXPECT_EQ(install("1.1.0"), "update_changed");
  ASSERT_TRUE(m_state->status().available);
  // The refused install has still stored what its check found, so the status shows the version
  // that can now be accepted.
  EXPECT_EQ(m_state->status().available->version, "1.2.0");

  // A backup that started during the download: busy, the download stays cached and a retry does
  // not fetch it again.
  m_host->backup_at_audit = true;
  // The guard and the download succeed; the refusal comes from the audit step.
  EXPECT_EQ(install("1.2.0"), "busy");
  EXPECT_EQ(test::read_file(m_program), kOldProgram);
  m_host->backup_at_audit = false;
  // From here on a new download would answer "offline". Any other code shows that the cached bytes
  // were used.
  site().set_routes(R"({"/installer.bin":{"status":404}})");
  // The session was replaced meanwhile: locked, even for the same member.
  m_host->serial = 8;
  // The copied callbacks still point to the same scripted host, so only the guard differs. It
  // hands out serial 7 while the audit step compares with 8.
  auto wrong_serial = m_host->host;
  wrong_serial.require_manage_vault_serial = [] { return UpdateCommandResult<std::uint64_t>(7); };
  EXPECT_EQ(install_update(wrong_serial, *m_state, "1.2.0").error().code, "locked");
  EXPECT_FALSE(m_state->installing());
  // Guard and audit step now both use serial 8, and the installer still answers 404, so the
  // program can only come from the cache.
  EXPECT_EQ(install("1.2.0"), "update_failed");  // installed; the scripted restart returned
  EXPECT_EQ(test::read_file(m_program), kNewProgram);
}

TEST_F(InstallUpdate, InstallerFailureIsShownUntilTheNextGoodCheck) {
  publish_good("1.2.0");
  {
    // The program file passed the check up front; writing the new one fails.
    hv::fault::ScopedDisarm disarm;
    // Hits after the temporary file has been written, which is later than the replaceable check,
    // the download and the audit entry.
    hv::fault::arm_fail("update.install.written", EIO);
    EXPECT_EQ(install("1.2.0"), "update_failed");
  }
  EXPECT_EQ(test::read_file(m_program), kOldProgram);
  EXPECT_EQ(m_state->status().install_error, "update_failed");
  EXPECT_FALSE(m_host->session_open);  // the vault was locked for the install
  // False means that the job did not run to its end. The command must treat this like a failed
  // installer, not like a success.
  m_host->host.run_blocking = [](const std::function<void()>&) { return false; };
  m_host->session_open = true;
  EXPECT_EQ(install("1.2.0"), "update_failed");
  site().set_routes(R"({"/updates/alpha/linux.json":{"status":404}})");
  (void)run_update_check(*m_state);
  EXPECT_EQ(m_state->status().install_error, "update_failed");  // a failed check keeps it
  site().set_routes("{}");
  (void)run_update_check(*m_state);
  // The check reached the description again, and that success clears the old install error.
  EXPECT_EQ(m_state->status().install_error, std::nullopt);
  fs::remove(m_program);
}

// A program file that cannot be replaced is found before anything else happens: no download, no
// audit entry, the session stays open, nothing is written in the working folder.
TEST_F(InstallUpdate, UnreplaceableProgramFailsBeforeSignOut) {
  publish_good("1.2.0");
  // "update_failed" instead of "offline" below therefore proves that no download was tried.
  site().set_routes(R"({"/installer.bin":{"status":404}})");  // a download would answer offline
  const fs::path cwd = fs::current_path();
  // An empty program path would resolve against the working folder, so it is moved to where stray
  // files can be seen.
  fs::current_path(s_fixture->dir.path());
  fs::remove(m_program);
  // A folder takes the program's name, which makes the path exist without being a regular file.
  fs::create_directory(m_program);
  const fs::path programs[] = {fs::path(), m_program, "/proc/version"};
  for (const fs::path& program : programs) {
    SCOPED_TRACE(program.string());
    m_host->host.program = program;
    m_host->calls.clear();
    EXPECT_EQ(install("1.2.0"), "update_failed");
    EXPECT_TRUE(m_host->session_open);
    EXPECT_EQ(m_host->audit, std::vector<std::string>{});
    // Only the guard ran: no wait for the witness, no reload and no restart.
    EXPECT_EQ(m_host->calls, std::vector<std::string>{"touch"});
    // The refusal is the answer to the command alone; the status shows only errors from an
    // installer that was started.
    EXPECT_EQ(m_state->status().install_error, std::nullopt);
  }
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(s_fixture->dir / ".tmp"));
  // Removes the folder, since the next set-up writes a regular file under this name.
  fs::remove(m_program);
}

// The classic attacks on an update system, each answered with its code; minisign -V agrees with our
// verifier on every signature of the table.
TEST_F(InstallUpdate, AttackTable) {
  const auto& key = s_fixture->key;
  const auto& other = s_fixture->other;
  const std::string v = "1.2.0";
  const Signed good = sign(kNewProgram, comment(v, v), key);
  const auto edit = [](const std::string& sig_text, std::size_t line,
                       const std::function<void(std::string&)>& change) {
    std::vector<std::string> lines;
    std::istringstream in(sig_text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    change(lines.at(line));
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  };
  // Works on the decoded bytes and encodes them again, so the line remains valid base64 and the
  // refusal cannot come from a decoding error. XOR with a value other than 0 always changes the
  // byte.
  const auto edit_bytes = [&](const std::string& sig_text, std::size_t line, std::size_t at,
                              std::uint8_t x) {
    return edit(sig_text, line, [&](std::string& l) {
      auto b = *hv::base64_decode_strict(l);
      b[at] ^= x;
      l = hv::base64_encode(b);
    });
  };
  std::string flipped_program(kNewProgram);
  // Index 3 is the "b" of "/bin", which becomes "c"; the length stays the same.
  flipped_program[3] ^= 0x01;
  // A release properly signed with the right key. It serves the rows in which something genuine is
  // offered in the wrong place.
  const Signed old_release = sign("the 1.1.0 program", comment("1.1.0", "1.1.0"), key);

  struct Case {
    std::string name;
    std::string offered_version;  // what the description says
    std::string installer;
    std::string signature;
    // "update_failed" stands for a completed install, since the scripted restart returns.
    // "update_changed" means the check did not offer this version, and "update_signature" that the
    // downloaded bytes were refused.
    std::string expected;
    std::string channel = "alpha";
  };
  const std::string np(kNewProgram);
  // A signature line decodes to 2 bytes of algorithm, 8 of key id and 64 of signature, so offset 3
  // lies in the key id and offset 30 in the signature. The rows from "no file field" on carry
  // valid signatures by the right key; there only the signed file name or version is wrong. The
  // same is true of the 1.1.0 release offered as 1.2.0, so a valid signature alone must not be
  // enough.
  const std::vector<Case> cases = {
      {"the genuine release", v, good.installer, good.signature_file, "update_failed"},
      {"legacy signature of the right file", v, np,
       sign(kNewProgram, comment(v, v), key, true).signature_file, "update_failed"},
      {"rollback to an older version", "0.1.0", old_release.installer, old_release.signature_file,
       "update_changed"},
      {"the running version again", "0.2.0-alpha.2", good.installer, good.signature_file,
       "update_changed"},
      {"a version of another channel", "1.3.0-beta.1", good.installer,
       sign(kNewProgram, comment("1.3.0-beta.1", "1.3.0-beta.1"), key).signature_file,
       "update_changed", "stable"},
      {"mix and match: description of 1.2.0, release of 1.1.0", v, old_release.installer,
       old_release.signature_file, "update_signature"},
      {"mix and match: another installer under this signature", v, old_release.installer,
       good.signature_file, "update_signature"},
      {"wrong key id", v, good.installer, edit_bytes(good.signature_file, 1, 3, 0xFF),
       "update_signature"},
      {"wrong key", v, good.installer, sign(kNewProgram, comment(v, v), other).signature_file,
       "update_signature"},
      {"one flipped byte of the file", v, flipped_program, good.signature_file, "update_signature"},
      {"one flipped byte of the signature", v, good.installer,
       edit_bytes(good.signature_file, 1, 30, 0x04), "update_signature"},
      {"one flipped byte of the trusted comment", v, good.installer,
       edit(good.signature_file, 2, [](std::string& l) { l[l.size() - 1] ^= 0x01; }),
       "update_signature"},
      {"no file field", v, np, sign(kNewProgram, "timestamp:1\tversion:1.2.0", key).signature_file,
       "update_signature"},
      {"file field of another version", v, np,
       sign(kNewProgram, comment("1.1.0", v), key).signature_file, "update_signature"},
      {"file field of another platform", v, np,
       sign(kNewProgram, "file:Halvorium_1.2.0_x64-setup.exe\tversion:1.2.0", key).signature_file,
       "update_signature"},
      {"no version field", v, np,
       sign(kNewProgram, "timestamp:1\tfile:Halvorium_1.2.0_amd64.AppImage", key).signature_file,
       "update_signature"},
      {"version field of another version", v, np,
       sign(kNewProgram, comment(v, "1.2.1"), key).signature_file, "update_signature"},
  };

  const auto public_key = parse_minisign_public_key_file(test::read_file(key.public_file)).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(m_program, kOldProgram);
    // Takes away the descriptions of the previous row, which may have been for another channel.
    fs::remove_all(site().root() / "updates");
    publish(c.offered_version, c.installer, c.signature, c.channel);
    // A new state for each row also means no cached download, so every installer is fetched and
    // verified afresh. The settings file is separate for each channel.
    m_state = std::make_unique<UpdateState>(s_fixture->dir / ("updates-" + c.channel + ".json"),
                                            update_site());
    ASSERT_TRUE(m_state->apply_settings({*channel_from_name(c.channel), true}));
    m_host = std::make_unique<ScriptedHost>(m_program);
    EXPECT_EQ(install(c.offered_version), c.expected);
    // Derived from the expected code, so a row expecting "update_failed" must show the new program
    // and an audit entry, and all others neither.
    const bool installed = c.expected == "update_failed";  // the scripted restart returns
    EXPECT_EQ(test::read_file(m_program), installed ? kNewProgram : kOldProgram);
    EXPECT_EQ(m_host->audit.empty(), !installed);

    // The oracle: minisign -V and our verifier give the same verdict on the signature.
    const auto data_file = s_fixture->dir / "oracle-data";
    const auto sig_file = s_fixture->dir / "oracle.minisig";
    test::write_file(data_file, c.installer);
    test::write_file(sig_file, c.signature);
    // This compares the signature alone. For "version field of another version" both verifiers
    // accept, while the install above is refused because of the signed fields.
    const auto parsed = parse_minisign_signature(c.signature);
    // A signature that cannot be parsed counts as refused, which is also how minisign's verdict is
    // read.
    const bool ours = parsed && verify_minisign(public_key, *parsed, c.installer);
    EXPECT_EQ(test::minisign_accepts(key, data_file, sig_file), ours);
  }

  // Endless data, and an installer fetched over http or from another origin.
  fs::remove_all(site().root() / "updates");
  publish(v, good.installer, good.signature_file);
  // Starts without a cached installer; otherwise the bad routes below would not be asked.
  m_state = std::make_unique<UpdateState>(s_fixture->dir / "updates.json", update_site());
  site().set_routes(R"({"/installer.bin":{"endless":true}})");
  EXPECT_EQ(install(v), "update_unavailable");
  site().set_routes(R"({"/installer.bin":{"redirect":"https://localhost:{port}/installer.bin"}})");
  // The description is good and the download fails on its redirect to another origin, hence
  // "offline".
  EXPECT_EQ(install(v), "offline");
  site().set_routes("{}");
  const std::string port = std::to_string(site().port());
  // Here the wrong origin stands in the description itself, so the check refuses it before any
  // download and the code differs from the redirect case.
  for (const std::string& url : {"http://127.0.0.1:" + port + "/installer.bin",
                                 "https://localhost:" + port + "/installer.bin"}) {
    publish(v, good.installer, good.signature_file, "alpha", url);
    EXPECT_EQ(install(v), "update_unavailable") << url;
  }
  EXPECT_EQ(test::read_file(m_program), kOldProgram);
}

TEST(UpdateHost, PlatformParts) {
  UpdateCommandHost host;
  // Fills in the parts that depend on the platform, such as the program path and `run_blocking`;
  // the session callbacks are not needed here.
  fill_platform_parts(host);
  EXPECT_TRUE(fs::is_regular_file(host.program));
  // The program found is the running test binary, so this name has to change along with the test
  // target's.
  EXPECT_EQ(host.program.filename(), "hv-shell-update-tests");
  int ran = 0;
  EXPECT_TRUE(host.run_blocking([&] { ++ran; }));
  // An exception in the job must not escape: it is turned into false, which the install reports as
  // a failure.
  EXPECT_FALSE(host.run_blocking([] { throw std::runtime_error("stopped"); }));
  // The counter is already 1 when the call has returned, so `run_blocking` waits for its job.
  EXPECT_EQ(ran, 1);
}

TEST(UpdateSettingsChange, AuditDetail) {
  using C = UpdateChannel;
  // Equal settings give no text at all, which is what lets the audit step skip the entry.
  EXPECT_EQ(describe_update_settings_change({C::alpha, true}, {C::alpha, true}), std::nullopt);
  EXPECT_EQ(describe_update_settings_change({C::alpha, true}, {C::beta, true}),
            "updateChannel=beta");
  // Only changed values are named, the channel first, and the checks are written as on or off.
  EXPECT_EQ(describe_update_settings_change({C::alpha, true}, {C::stable, false}),
            "updateChannel=stable, updateChecks=off");
  EXPECT_EQ(describe_update_settings_change({C::beta, false}, {C::beta, true}), "updateChecks=on");
}

TEST_F(InstallUpdate, StatusAndSettingsCommands) {
  publish_good("1.2.0");
  ASSERT_TRUE(check_for_update(m_host->host, *m_state));
  ASSERT_TRUE(m_state->status().available);
  // Kept to show later that an unchanged setting does not discard the result of this check.
  const auto checked_at = m_state->status().last_checked_at;

  m_host->session_open = false;
  EXPECT_EQ(update_status(m_host->host, *m_state).error().code, "locked");
  EXPECT_EQ(check_for_update(m_host->host, *m_state).error().code, "locked");
  EXPECT_EQ(set_update_settings(m_host->host, *m_state, {UpdateChannel::beta, true}).error().code,
            "locked");
  m_host->session_open = true;
  m_host->manage_vault = false;
  EXPECT_EQ(update_status(m_host->host, *m_state).error().code, "forbidden");
  EXPECT_EQ(set_update_settings(m_host->host, *m_state, {UpdateChannel::beta, true}).error().code,
            "forbidden");
  m_host->manage_vault = true;
  // Neither refused change has altered the settings.
  EXPECT_EQ(m_state->settings().channel, UpdateChannel::alpha);

  // The values in force: no audit entry, no write, the check result kept.
  const auto file = s_fixture->dir / "updates.json";
  // With the file gone, a needless write would be visible because it would create the file again.
  fs::remove(file);
  auto same = set_update_settings(m_host->host, *m_state, {UpdateChannel::alpha, true});
  ASSERT_TRUE(same);
  EXPECT_TRUE(m_host->audit.empty());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(same->last_checked_at, checked_at);

  // Changing the channel drops the earlier check: the release found on alpha says nothing about
  // stable, so time and offer are null again in the status below.
  auto changed = set_update_settings(m_host->host, *m_state, {UpdateChannel::stable, false});
  ASSERT_TRUE(changed);
  EXPECT_EQ(m_host->audit,
            std::vector<std::string>{"settings.changed updateChannel=stable, updateChecks=off"});
  EXPECT_EQ(update_status_json(*changed),
            R"({"version":"0.2.0-alpha.2","channel":"stable","autoCheck":false,)"
            R"("lastCheckedAt":null,"lastError":null,"available":null,"installError":null})");
  EXPECT_EQ(test::read_file(file), "{\n  \"channel\": \"stable\",\n  \"autoCheck\": false\n}");

  // With checks off the daily thread never checks, whatever the age of the last check.
  EXPECT_FALSE(run_due_update_check(*m_state));

  // During an install: update_installing even without a session, and no activity recorded.
  ASSERT_TRUE(m_state->claim_install());
  // With the session closed too, the expected code shows which refusal wins.
  m_host->session_open = false;
  m_host->calls.clear();
  EXPECT_EQ(set_update_settings(m_host->host, *m_state, {UpdateChannel::beta, true}).error().code,
            "update_installing");
  // The install flag is tested before the guard, so not even a "touch" is recorded.
  EXPECT_TRUE(m_host->calls.empty());
  m_state->clear_installing();
  m_host->session_open = true;

  // A failed check is the status with its error, not a failed command.
  ASSERT_TRUE(set_update_settings(m_host->host, *m_state, {UpdateChannel::alpha, true}));
  // The channel changes threw away the time of the last check, so with checks on again one is due
  // at once.
  EXPECT_TRUE(run_due_update_check(*m_state));
  EXPECT_FALSE(run_due_update_check(*m_state));  // checked just now
  site().set_routes(R"({"/updates/alpha/linux.json":{"status":404}})");
  // The command succeeds, and the problem is carried in `last_error` of the returned status.
  auto failed = check_for_update(m_host->host, *m_state);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->last_error, "update_unavailable");
  EXPECT_TRUE(failed->last_checked_at);
}

TEST_F(InstallUpdate, SettingsWriteFailureKeepsTheAuditEntryAndTheOldSettings) {
  // A regular file stands where the settings folder should be, so writing the settings below it
  // fails, even for root.
  test::write_file(s_fixture->dir / "blocker", "not a folder");
  UpdateState blocked(s_fixture->dir / "blocker" / "updates.json", update_site());
  const UpdateSettings before = blocked.settings();
  // Uses its own state instead of the fixture's, so the unwritable path affects this command
  // alone.
  EXPECT_EQ(set_update_settings(m_host->host, blocked, {UpdateChannel::stable, true}).error().code,
            "storage");
  // The entry is written before the file, so it remains when the write fails. A change can thus be
  // logged without taking effect, but not the other way round.
  EXPECT_EQ(m_host->audit.size(), 1u);
  // The settings in memory change only after a successful write, so memory and disk do not drift
  // apart.
  EXPECT_EQ(blocked.settings(), before);
}

}  // namespace
}  // namespace hv::shell
