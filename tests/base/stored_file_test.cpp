// Files the application keeps are read without blocking and only when they are regular files.
#include "base/stored_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace {

TEST(StoredFile, ReadsOnlyARegularFileAndNeverWaits) {
  test_support::TempDir dir;
  std::ofstream(dir / "plain.json") << "{\"a\":1}";
  std::ofstream(dir / "big.json") << std::string(100, 'x');
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder.json");
  std::filesystem::create_symlink(dir / "fifo.json", dir / "link.json");
  struct Case {
    const char* name;
    std::optional<base::ErrorKind> fails;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"plain.json", std::nullopt, "{\"a\":1}"},
      {"missing.json", std::nullopt, std::nullopt},
      {"fifo.json", base::ErrorKind::InvalidInput, std::nullopt},  // opened with no writer: no wait
      {"link.json", base::ErrorKind::InvalidInput, std::nullopt},
      {"folder.json", base::ErrorKind::InvalidInput, std::nullopt},
      {"big.json", base::ErrorKind::Parse, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = base::read_stored_file(dir / c.name, 64);
    if (c.fails) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, *c.fails);
      continue;
    }
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, c.text);
  }
}

TEST(StoredFile, AFullDiskReadsAsOneChineseCause) {
  EXPECT_EQ(base::os_error_text(ENOSPC), base::kDiskFullText);
  EXPECT_EQ(base::os_error_text(EDQUOT), base::kDiskFullText);
  EXPECT_EQ(base::error_code_text(std::make_error_code(std::errc::no_space_on_device)), base::kDiskFullText);
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
