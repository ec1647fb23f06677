/*
 * Writes real files in a temporary directory through `write_file_atomic`, reading them back and
 * scanning for leftovers, then checks the temporary path built from target, two numbers and naming
 * style.
 */
#include "agent/tools/write_file_atomic.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>

#include "base/atomic_file.hpp"
#include "support/temp_dir.hpp"

namespace write_file_atomic_test {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks at direct entries only, so it must be given the directory in which the target lies.
bool has_temp_files(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".zel-tmp-")) return true;
  }
  return false;
}

TEST(WriteFileAtomic, ReplacesWholeFilesAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  fs::create_directories(dir / "sub");
  const fs::path target = dir / "sub" / "a.txt";
  ASSERT_TRUE(agent::write_file_atomic(target, base::as_bytes("hello")));
  EXPECT_EQ(slurp(target), "hello");
  ASSERT_TRUE(agent::write_file_atomic(target, base::as_bytes("hi")));
  EXPECT_EQ(slurp(target), "hi");
  ASSERT_TRUE(agent::write_file_atomic(target, base::as_bytes("")));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_FALSE(has_temp_files(dir / "sub"));
}

TEST(WriteFileAtomic, FailuresLeaveNoTemporaryFile) {
  test_support::TempDir dir;
  fs::create_directories(dir / "target_dir");
  // The rename onto a directory fails.
  auto onto_dir = agent::write_file_atomic(dir / "target_dir", base::as_bytes("x"));
  ASSERT_FALSE(onto_dir);
  EXPECT_EQ(onto_dir.error().kind, base::ErrorKind::Io);
  EXPECT_FALSE(has_temp_files(dir.path()));

  // A write that fails part-way (file size limit): the temporary file goes too.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process; ignored, it lets the write fail with an error
  // instead.
  auto* previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit small = old;
  // Two of the ten bytes fit. Only the soft limit drops, so the old one can be put back.
  small.rlim_cur = 2;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto too_big = agent::write_file_atomic(dir / "big.txt", base::as_bytes("0123456789"));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);
  // Asserted after limit and signal handler are restored, since a failing ASSERT returns at once.
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "File too large (os error 27)");
  EXPECT_FALSE(fs::exists(dir / "big.txt"));
  EXPECT_FALSE(has_temp_files(dir.path()));
}

TEST(WriteFileAtomic, TemporaryNames) {
  namespace d = base::atomic_file_detail;
  EXPECT_EQ(d::temp_path_for("/x/y/a.txt", 7, 3, base::TempNaming::Tool), "/x/y/.zel-tmp-7-3-a.txt");
  EXPECT_EQ(d::temp_path_for("a.txt", 7, 4, base::TempNaming::Tool), ".zel-tmp-7-4-a.txt");
  // The root has no file name, so `file` stands in for it.
  EXPECT_EQ(d::temp_path_for("/", 7, 5, base::TempNaming::Tool), "/.zel-tmp-7-5-file");
}

}  // namespace write_file_atomic_test
