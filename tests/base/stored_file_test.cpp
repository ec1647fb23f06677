// Files the application keeps are read without blocking and only when they are regular files.
#include "base/stored_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"
#include "base/os_error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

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

// The one way in: what is at a path opens only as the regular file it is, at once, with links
// followed only when asked.
TEST(StoredFile, OpensOnlyARegularFileAndSaysWhyNot) {
  test_support::TempDir dir;
  std::ofstream(dir / "plain") << "0123456789";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  struct Case {
    const char* name;
    base::FollowLinks follow;
    int error;  // 0: opens
  };
  const Case cases[] = {
      {"plain", base::FollowLinks::No, 0},        {"missing", base::FollowLinks::Yes, ENOENT},
      {"fifo", base::FollowLinks::Yes, EINVAL},  // no writer, and no wait for one
      {"folder", base::FollowLinks::Yes, EINVAL}, {"link", base::FollowLinks::Yes, 0},
      {"link", base::FollowLinks::No, ELOOP},     {"zero", base::FollowLinks::Yes, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.follow == base::FollowLinks::Yes ? " followed" : " not followed"));
    auto file = base::open_regular_file(dir / c.name, c.follow);
    if (c.error != 0) {
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error(), c.error);
      continue;
    }
    ASSERT_TRUE(file) << base::os_error_text(file.error());
    EXPECT_EQ(file->size, 10u);
    EXPECT_TRUE(file->fd);
  }
}

// A socket cannot be opened at all (ENXIO), yet it is no regular file, and says so, as the
// folder and the FIFO do: the kind of what stands there decides, not what the open answered.
TEST(StoredFile, WhatCannotBeOpenedIsJudgedByItsKind) {
  test_support::TempDir dir;
  ASSERT_TRUE(test_support::plant_not_a_file(dir / "socket", test_support::NotAFile::Socket));
  std::filesystem::create_symlink(dir / "socket", dir / "link");
  const base::UniqueFd folder(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  for (const char* name : {"socket", "link"}) {
    SCOPED_TRACE(name);
    auto file = base::open_regular_file(dir / name);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), EINVAL) << base::os_error_text(file.error());
    auto at = base::open_regular_file_at(folder.get(), name);
    ASSERT_FALSE(at);
    EXPECT_EQ(at.error(), EINVAL) << base::os_error_text(at.error());
    auto read = base::read_stored_file(dir / name);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, base::ErrorKind::InvalidInput);
    EXPECT_EQ(read.error().message, std::string("不是普通文件：") + name);
  }
  auto not_followed = base::open_regular_file(dir / "link", base::FollowLinks::No);
  ASSERT_FALSE(not_followed);
  EXPECT_EQ(not_followed.error(), ELOOP);
  // A plain file within the folder opens through its handle.
  std::ofstream(dir / "plain") << "x";
  auto plain = base::open_regular_file_at(folder.get(), "plain");
  ASSERT_TRUE(plain) << base::os_error_text(plain.error());
  EXPECT_EQ(plain->size, 1u);
}

TEST(StoredFile, ReadsToItsBound) {
  test_support::TempDir dir;
  std::ofstream(dir / "ten") << "0123456789";
  std::filesystem::create_symlink("/dev/zero", dir / "zero");
  // A range: inside, across the end, past it.
  auto file = base::open_regular_file(dir / "ten");
  ASSERT_TRUE(file);
  EXPECT_EQ(base::read_file_range(file->fd.get(), 3, 4), "3456");
  EXPECT_EQ(base::read_file_range(file->fd.get(), 8, 4), "89");
  EXPECT_EQ(base::read_file_range(file->fd.get(), 12, 4), "");
  // The head of a longer file, with the file's size; all of a shorter one.
  auto head = base::read_stored_file_head(dir / "ten", 4);
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->bytes, "0123");
  EXPECT_EQ((*head)->size, 10u);
  auto whole = base::read_stored_file_head(dir / "ten", 64);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->bytes, "0123456789");
  auto missing = base::read_stored_file_head(dir / "missing", 4);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  // A device that would feed a reader without end is refused, head or whole.
  auto zero_head = base::read_stored_file_head(dir / "zero", 4);
  ASSERT_FALSE(zero_head);
  EXPECT_EQ(zero_head.error().kind, base::ErrorKind::InvalidInput);
  auto zero = base::read_stored_file(dir / "zero", 4);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind, base::ErrorKind::InvalidInput);
  // Exactly the limit passes; one byte more does not.
  EXPECT_EQ(base::read_stored_file(dir / "ten", 10).value(), "0123456789");
  auto over = base::read_stored_file(dir / "ten", 9);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, base::ErrorKind::Parse);
}

// A file written in pieces appears whole under the name given at its commit, or not at all.
TEST(AtomicFileWriter, AppearsWholeAtItsCommitAndLeavesNothingWhenGivenUp) {
  test_support::TempDir dir;
  const auto names = [&dir] {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
      out.push_back(entry.path().filename().string());
    return out;
  };
  {
    auto writer = base::AtomicFileWriter::create(dir.path(), "upload");
    ASSERT_TRUE(writer) << writer.error().text();
    ASSERT_TRUE(writer->write(base::as_bytes(std::string_view("abc"))));
    EXPECT_EQ(names().size(), 1u);  // the temporary file alone
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
  auto writer = base::AtomicFileWriter::create(dir.path(), "upload");
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(base::as_bytes(std::string_view("ab"))));
  ASSERT_TRUE(writer->write(base::as_bytes(std::string_view("c"))));
  ASSERT_TRUE(writer->commit("named.txt"));
  EXPECT_EQ(names(), std::vector<std::string>{"named.txt"});
  EXPECT_EQ(base::read_stored_file(dir / "named.txt").value(), "abc");
  EXPECT_FALSE(writer->write(base::as_bytes(std::string_view("more"))));
  auto elsewhere = base::AtomicFileWriter::create(dir / "missing", "upload");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().kind, base::ErrorKind::Io);
}

TEST(StoredFile, AFullDiskReadsAsOneChineseCause) {
  EXPECT_EQ(base::os_error_text(ENOSPC), base::kDiskFullText);
  EXPECT_EQ(base::os_error_text(EDQUOT), base::kDiskFullText);
  EXPECT_EQ(base::error_code_text(std::make_error_code(std::errc::no_space_on_device)), base::kDiskFullText);
  EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
}

}  // namespace
