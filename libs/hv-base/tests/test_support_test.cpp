// The helpers every library's tests share: they must hand over exactly the bytes a file or a
// command holds (zero bytes included) and say why a result failed.

#include <hv/base/result.hpp>
#include <hv/test_support/assert_ok.hpp>
#include <hv/test_support/files.hpp>
#include <hv/test_support/process.hpp>
#include <hv/test_support/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

namespace hv::test_support_probe {

// An error with a description beside it, as the libraries' errors have.
struct DescribedError {
  std::string text;
};
inline std::string describe(const DescribedError& e) { return "described: " + e.text; }

}  // namespace hv::test_support_probe

namespace hv {
namespace {

using test_support::read_file;
using test_support::run_command;
using test_support::write_file;

const std::string kBinary("a\0b\n\xff\0", 6);

TEST(TestSupport, FilesKeepEveryByte) {
  const test_support::TempDir dir;
  write_file(dir / "f", kBinary);
  EXPECT_EQ(read_file(dir / "f"), kBinary);
  write_file(dir / "f", "short");
  EXPECT_EQ(read_file(dir / "f"), "short") << "a write replaces the whole file";
  EXPECT_EQ(read_file(dir / "missing"), "");
}

TEST(TestSupport, CommandsGiveTheirWholeOutputAndStatus) {
  int status = -1;
  EXPECT_EQ(run_command("printf 'a\\000b\\n\\377\\000'; exit 3", &status), kBinary);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(run_command("printf 'one\\ntwo\\n'"), "one\ntwo\n");
}

TEST(TestSupport, AFailedResultSaysWhy) {
  const Result<int, test_support_probe::DescribedError> described =
      fail(test_support_probe::DescribedError{"disk full"});
  EXPECT_EQ(test_support::why(described), "described: disk full");
  const Result<int, int> plain = fail(7);
  EXPECT_EQ(test_support::why(plain), "failed");
  HV_ASSERT_OK((Result<int, int>(1)));
}

}  // namespace
}  // namespace hv
