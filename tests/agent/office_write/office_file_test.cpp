/*
 * Checks how temporary names are formed and how an atomic write uses them: the bytes go to a
 * hidden file beside the target, which is then renamed onto it. The names carry the process id and
 * a counter shared by the whole process, so a test reads the current value through counter_of and
 * works out the following names from it. This holds only while nothing else in the process draws a
 * name in between. The failure cases check the reported step and errno, and that no temporary file
 * remains.
 */
#include "agent/office/office_file.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "agent/office_write/office_write_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace {

using agent::office::office_temp_path;
using agent::office::write_office_file_atomic;

// The counter value in a temporary name.
std::uint64_t counter_of(const std::filesystem::path& temp) {
  const std::string name = temp.filename().string();
  const std::string prefix = ".zel-tmp-" + std::to_string(::getpid()) + "-";
  EXPECT_TRUE(name.starts_with(prefix)) << name;
  // stoull stops at the first character that is not a digit, so "7-out.xlsx" gives 7.
  return std::stoull(name.substr(prefix.size()));
}

TEST(OfficeTempPath, BesideTheTargetWithTheProcessCounter) {
  const auto first = office_temp_path("/data/dir/out.xlsx");
  const std::uint64_t n = counter_of(first);
  EXPECT_EQ(first,
            "/data/dir/.zel-tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n) + "-out.xlsx");
  const std::string pid = std::to_string(::getpid());
  // A bare name gets "./" as its directory. The two targets below have no last component, so
  // "file" stands in for it.
  EXPECT_EQ(office_temp_path("out.pptx"), "./.zel-tmp-" + pid + "-" + std::to_string(n + 1) + "-out.pptx");
  EXPECT_EQ(office_temp_path("/"), "/.zel-tmp-" + pid + "-" + std::to_string(n + 2) + "-file");
  EXPECT_EQ(office_temp_path("rel/dir/"), "rel/dir/.zel-tmp-" + pid + "-" + std::to_string(n + 3) + "-file");
}

TEST(WriteOfficeFileAtomic, NamesPlacedByOthersAreNeverFollowedOrTruncated) {
  test_support::TempDir dir;
  test_support::TempDir elsewhere;
  const auto target = dir / "out.xlsx";
  const auto victim = elsewhere / "victim";
  office_test::write_file(victim, "precious");
  // The next two names of the counter are taken: a link to a file elsewhere, and a plain file.
  const std::uint64_t n = counter_of(office_temp_path(target));
  const std::string pid = std::to_string(::getpid());
  const auto link = dir / (".zel-tmp-" + pid + "-" + std::to_string(n + 1) + "-out.xlsx");
  const auto file = dir / (".zel-tmp-" + pid + "-" + std::to_string(n + 2) + "-out.xlsx");
  std::filesystem::create_symlink(victim, link);
  office_test::write_file(file, "someone else's");

  ASSERT_TRUE(write_office_file_atomic(target, base::as_bytes("new bytes")));
  EXPECT_EQ(office_test::read_file(target), "new bytes");
  EXPECT_EQ(office_test::read_file(victim), "precious");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(office_test::read_file(file), "someone else's");
  // Just the two planted entries are left, so the write's own temporary file is gone.
  EXPECT_EQ(office_write_test::temp_names(dir.path()).size(), 2u);
  // Each attempt uses up a number, including the two refused because n + 1 and n + 2 already
  // existed.
  EXPECT_EQ(counter_of(office_temp_path(target)), n + 4);  // n + 3 was written and renamed
}

TEST(WriteOfficeFileAtomic, EachFailingStepLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const auto missing = write_office_file_atomic(dir / "none" / "a.pptx", base::as_bytes("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, base::ReplaceStep::Create);
  EXPECT_EQ(missing.error().code, ENOENT);

  std::filesystem::create_directory(dir / "a.pptx");
  // The temporary file is written in full before the rename onto a directory fails, so this case
  // covers its removal.
  const auto onto_dir = write_office_file_atomic(dir / "a.pptx", base::as_bytes("x"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().step, base::ReplaceStep::Rename);
  EXPECT_EQ(onto_dir.error().code, EISDIR);
  EXPECT_TRUE(office_write_test::temp_names(dir.path()).empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a.pptx"));

  // A file-size limit makes the write itself fail (EFBIG, its signal ignored).
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process; once ignored, the write returns EFBIG instead.
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit drops, so the saved value can be put back without privileges.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto too_big = write_office_file_atomic(dir / "big", base::as_bytes("more than four bytes"));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
  // Assertions wait until the limit and handler are restored, since a fatal one returns at once
  // and would leave both in force for later tests.
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().step, base::ReplaceStep::Write);
  EXPECT_EQ(too_big.error().code, EFBIG);
  EXPECT_FALSE(std::filesystem::exists(dir / "big"));
  EXPECT_TRUE(office_write_test::temp_names(dir.path()).empty());
}

}  // namespace
