// Appends to files only ever appended to: all or nothing on a disk that fills up partway through a
// write, and a line left cut short marked before anything follows it.
#include "base/log_append.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/unique_fd.hpp"
#include "support/full_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace log_append_test {

// Another writer that does not take the file's lock: armed with a file, it appends its own line to
// that file just before the first write the process makes to it, as if it had come in between.
struct ForeignWriter {
  std::atomic<bool> armed{false};
  dev_t dev = 0;
  ino_t ino = 0;
  int fd = -1;
  const char* line = "";
};
ForeignWriter g_foreign_writer;

}  // namespace log_append_test

// Every write of this test program passes here (the appends of base among them) and goes on as
// the system's own; only an armed foreign writer adds its line first.
extern "C" ssize_t write(int fd, const void* bytes, size_t count) {
  auto& foreign = log_append_test::g_foreign_writer;
  if (foreign.armed.load()) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && info.st_dev == foreign.dev && info.st_ino == foreign.ino &&
        foreign.armed.exchange(false)) {
      ::syscall(SYS_write, foreign.fd, foreign.line, std::strlen(foreign.line));
    }
  }
  return ::syscall(SYS_write, fd, bytes, count);
}

namespace log_append_test {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::write_file;

constexpr fs::perms kMode = fs::perms::owner_read | fs::perms::owner_write;

// On a real full disk: the file's last page has ten bytes of room, the lines want more, so the
// write stops partway. Nothing of it stays; once there is room the same lines go in whole.
TEST(LogAppend, AWriteTheFullDiskStopsPartwayLeavesTheFileAsItWas) {
  test_support::TempDir dir;
  test_support::SmallFileSystem disk(dir / "disk", std::size_t{256} << 10);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path log = disk.path() / "events.log";
  std::string held;
  for (int i = 0; i < 40; ++i) held += std::string(99, 'a') + "\n";
  held += std::string(85, 'a') + "\n";
  ASSERT_TRUE(base::append_lines(log, held, kMode));
  ASSERT_EQ(fs::file_size(log), 4086u);

  disk.fill();
  const std::string lines = "第一行：磁盘已满时写下的文字\n第二行\n";
  auto refused = base::append_lines(log, lines, kMode);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::DiskFull);
  EXPECT_EQ(read_file(log), held);

  disk.free_space();
  ASSERT_TRUE(base::append_lines(log, lines, kMode));
  EXPECT_EQ(read_file(log), held + lines);
}

// A writer that does not take the lock appends while this append fills the disk: the cut-back takes
// only what this append wrote, and the other writer's line stays.
TEST(LogAppend, TheCutBackOfAFailedWriteKeepsWhatAnotherWriterAddedMeanwhile) {
  test_support::TempDir dir;
  test_support::SmallFileSystem disk(dir / "disk", std::size_t{256} << 10);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a small file system needs root";
  const fs::path log = disk.path() / "events.log";
  std::string held;
  for (int i = 0; i < 40; ++i) held += std::string(99, 'a') + "\n";
  held += std::string(85, 'a') + "\n";
  ASSERT_TRUE(base::append_lines(log, held, kMode));
  disk.fill();

  // The other writer's short line fits in the room the file's last page has; the append's lines do
  // not, so its write stops partway after it.
  base::UniqueFd other(::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  ASSERT_TRUE(other);
  struct stat info {};
  ASSERT_EQ(::fstat(other.get(), &info), 0);
  g_foreign_writer.dev = info.st_dev;
  g_foreign_writer.ino = info.st_ino;
  g_foreign_writer.fd = other.get();
  g_foreign_writer.line = "x\n";
  g_foreign_writer.armed = true;
  auto refused = base::append_lines(log, "第一行：磁盘已满时写下的文字\n", kMode);
  g_foreign_writer.armed = false;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, base::ErrorKind::DiskFull);
  const std::string after = read_file(log);
  EXPECT_EQ(after.size(), held.size() + 2);
  EXPECT_TRUE(after == held + "x\n") << "the file ends in: "
                                     << after.substr(held.size() > 8 ? held.size() - 8 : 0);
}

// What the file ends in before the append, and what it holds after "c\n" is appended.
TEST(LogAppend, ALineLeftCutShortIsMarkedAsCutBeforeTheNewLines) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"whole lines", "a\nb\n", "a\nb\nc\n"},
      {"a cut line", "a\nb", "a\nb\r\nc\n"},
      {"cut inside a character", "a\n\xe4\xb8", "a\n\xe4\xb8\r\nc\n"},
      {"empty", "", "c\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir dir;
    const fs::path log = dir / "events.log";
    write_file(log, c.before);
    ASSERT_TRUE(base::append_lines(log, "c\n", kMode));
    EXPECT_EQ(read_file(log), c.after);
  }
  test_support::TempDir dir;
  ASSERT_TRUE(base::append_lines(dir / "new.log", "c\n", kMode));
  EXPECT_EQ(fs::status(dir / "new.log").permissions() & fs::perms::all, kMode);
  EXPECT_FALSE(base::append_lines(dir / "missing" / "x.log", "c\n", kMode));
}

// What is no regular file where the log should be takes no line: a FIFO, a device, a folder or a
// socket, and a link (never followed, whatever it leads to). The append is refused at once, said in
// Chinese, instead of a success for lines kept nowhere or kept in a file the link names.
TEST(LogAppend, WhatIsNoRegularFileIsRefusedAndNothingIsWritten) {
  test_support::TempDir dir;
  const fs::path fifo = dir / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = dir / "device.log";
  fs::create_symlink("/dev/null", device);
  const fs::path target = dir / "elsewhere.txt";
  write_file(target, "the user's own file\n");
  const fs::path link = dir / "link.log";
  fs::create_symlink(target, link);
  const fs::path dangling = dir / "dangling.log";
  fs::create_symlink(dir / "made-by-the-append.txt", dangling);
  const fs::path folder = dir / "folder.log";
  fs::create_directory(folder);
  const fs::path socket_path = dir / "socket.log";
  base::UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket_fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  for (const fs::path& path : {fifo, device, link, dangling, folder, socket_path}) {
    SCOPED_TRACE(path.filename().string());
    auto refused = base::append_lines(path, "c\n", kMode);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "不是普通文件：" + path.filename().string());
  }
  EXPECT_EQ(read_file(target), "the user's own file\n");
  EXPECT_FALSE(fs::exists(dir / "made-by-the-append.txt"));
  // The FIFO holds nothing for a reader that comes later.
  base::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(reader);
  char byte = 0;
  EXPECT_LE(::read(reader.get(), &byte, 1), 0);
}

// Which lines readers take for cut inside their last character: only text whose end is the start
// of a well-formed character; any other bad bytes are no cut.
TEST(LogAppend, ALineEndsInsideACharacterOnlyWhenItsEndBeginsAWellFormedOne) {
  struct Case {
    const char* name;
    std::string line;
    bool cut;
  };
  const Case cases[] = {
      {"two of three bytes", "{\"text\":\"\xe4\xb8", true},
      {"one of two", "a\xc3", true},
      {"three of four", "a\xf0\x9f\x98", true},
      {"the first byte of E0 alone", "a\xe0", true},
      {"whole text", "{\"text\":\"\xe4\xb8\xad\"}", false},
      {"text ending in a whole character", "\xe4\xb8\xad", false},
      {"a stray continuation", "a\x80", false},
      {"an overlong start", "a\xe0\x80", false},
      {"a surrogate's start", "a\xed\xa0", false},
      {"past U+10FFFF", "a\xf4\x90", false},
      {"no first byte there is", "a\xc1", false},
      {"bad bytes before the start", "\xff\xe4\xb8", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::ends_inside_a_character(c.line), c.cut);
    EXPECT_EQ(base::is_cut_line(c.line, true), c.cut);
  }
}

}  // namespace
}  // namespace log_append_test
