/*
 * Checks where the shell's data folders are resolved to and how they are created. The resolving
 * test drives the XDG variables and HOME through guards that restore them, since the environment
 * belongs to the whole process. The creating test works in a temporary tree of its own, removed
 * before and after.
 */
#include "hv/shell/folders.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace hv::shell {
namespace {

namespace fs = std::filesystem;

// Sets or clears variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    // Copied into a string: the pointer getenv returned may no longer hold after the setenv below.
    if (const char* old = std::getenv(name)) m_old = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { m_old ? ::setenv(m_name, m_old->c_str(), 1) : ::unsetenv(m_name); }

 private:
  const char* m_name;
  std::optional<std::string> m_old;
};

TEST(ShellFolders, ResolvesFromXdgOrHome) {
  struct Case {
    const char* data_home;
    const char* config_home;
    const char* home;
    std::optional<std::string> local, roaming;
  };
  // An XDG path counts only when it is absolute: relative/data and the empty string fall back to
  // HOME, giving /home/u/.local/share/id. With no XDG path and no absolute HOME there is no
  // result.
  const Case cases[] = {
      {"/x/data", "/x/config", "/home/u", "/x/data/id", "/x/config/id"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/id", "/home/u/.config/id"},
      {"relative/data", "", "/home/u", "/home/u/.local/share/id", "/home/u/.config/id"},
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
      {nullptr, nullptr, "relative", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    ScopedEnv a("XDG_DATA_HOME", c.data_home);
    ScopedEnv b("XDG_CONFIG_HOME", c.config_home);
    ScopedEnv h("HOME", c.home);
    const auto folders = resolve_data_folders("id");
    ASSERT_EQ(folders.has_value(), c.local.has_value()) << (c.home ? c.home : "(no HOME)");
    if (!folders) continue;
    EXPECT_EQ(folders->local, *c.local);
    EXPECT_EQ(folders->roaming, *c.roaming);
    EXPECT_EQ(folders->witness(), fs::path(*c.roaming) / "witness");
  }
}

TEST(ShellFolders, CreatesMissingParentsPrivately) {
  const fs::path root =
      fs::path(::testing::TempDir()) / ("hv-shell-folders-" + std::to_string(::getpid()));
  fs::remove_all(root);
  const fs::path deep = root / "a" / "b" / "com.quorvel.halvorium";
  ASSERT_TRUE(create_private_dirs(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(create_private_dirs(deep)) << "an existing folder is fine";

  // A regular file standing where a parent folder is needed makes the creation fail, and the error
  // has to name it.
  std::ofstream(root / "file") << "x";
  const auto blocked = create_private_dirs(root / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().find("file"), std::string::npos);
  fs::remove_all(root);
}

}  // namespace
}  // namespace hv::shell
