// A full disk is a kind of failure callers branch on, wherever the system says so: its errno
// values, std::error_code forms and the atomic replace of a file on a file system with no space
// left. Its text stays the one Chinese cause.
#include <gtest/gtest.h>

#include <errno.h>

#include <system_error>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(OsErrorKind, AFullDiskIsItsOwnKindOfIoFailure) {
  struct Case {
    const char* what;
    base::Error error;
    base::ErrorKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"ENOSPC", base::os_error(ENOSPC), base::ErrorKind::DiskFull, std::string(base::kDiskFullText)},
      {"EDQUOT", base::os_error(EDQUOT), base::ErrorKind::DiskFull, std::string(base::kDiskFullText)},
      {"EACCES", base::os_error(EACCES), base::ErrorKind::Io, "Permission denied (os error 13)"},
      // A read-only disk is said in the user's words too; it stays an ordinary I/O failure.
      {"EROFS", base::os_error(EROFS), base::ErrorKind::Io, std::string(base::kReadOnlyDiskText)},
      {"read_only_file_system", base::os_error(std::make_error_code(std::errc::read_only_file_system)),
       base::ErrorKind::Io, std::string(base::kReadOnlyDiskText)},
      {"no_space_on_device", base::os_error(std::make_error_code(std::errc::no_space_on_device)),
       base::ErrorKind::DiskFull, std::string(base::kDiskFullText)},
      {"system ENOSPC", base::os_error(std::error_code(ENOSPC, std::system_category())),
       base::ErrorKind::DiskFull, std::string(base::kDiskFullText)},
      {"no_such_file", base::os_error(std::make_error_code(std::errc::no_such_file_or_directory)),
       base::ErrorKind::Io, "No such file or directory"},
      // Another category's value 28 is not the system's ENOSPC.
      {"future 28", base::os_error(std::error_code(ENOSPC, std::future_category())), base::ErrorKind::Io,
       std::error_code(ENOSPC, std::future_category()).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.error.kind, c.kind);
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_TRUE(base::is_io(c.error.kind)) << "callers that fall back on any I/O failure see it too";
  }
  EXPECT_FALSE(base::is_io(base::ErrorKind::Parse));
}

// A settings file replaced on a file system with no space left: the replace fails as a full disk,
// the file as it was.
TEST(OsErrorKind, AnAtomicReplaceOnAFullDiskFailsAsAFullDisk) {
  test_support::TempDir dir;
  test_support::SmallFileSystem small(dir.path() / "small", 256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const auto file = small.path() / "settings.json";
  ASSERT_TRUE(base::write_atomic(file, base::as_bytes(std::string_view("{}"))));
  small.fill();
  const std::string big(64 * 1024, 'x');
  auto refused = base::write_atomic(file, base::as_bytes(std::string_view(big)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::DiskFull);
  EXPECT_EQ(refused.error().text(), base::kDiskFullText);
  small.free_space();
  EXPECT_TRUE(base::write_atomic(file, base::as_bytes(std::string_view(big))));
}

}  // namespace
