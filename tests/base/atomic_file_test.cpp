#include "base/atomic_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace atomic_file_test {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tv-atomic-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::vector<std::string> names(const fs::path& dir) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string temp_name(const std::string& name, std::uint64_t ticket) const {
    return "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(ticket) + ".tmp";
  }

  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesContentAndLeavesOnlyTheTarget) {
  const fs::path target = dir_ / "hooks.json";
  ASSERT_TRUE(base::write_atomic(target, base::as_bytes("first")).has_value());
  EXPECT_EQ(read(target), "first");
  ASSERT_TRUE(base::write_atomic(target, base::as_bytes("second, longer")).has_value());
  EXPECT_EQ(read(target), "second, longer");
  ASSERT_TRUE(base::write_atomic(target, {}).has_value());
  EXPECT_TRUE(fs::exists(target));
  EXPECT_EQ(fs::file_size(target), 0u);
  EXPECT_EQ(names(dir_), std::vector<std::string>{"hooks.json"});
}

TEST_F(AtomicFileTest, TempNameFollowsTargetPidAndTicket) {
  struct Case {
    const char* target;
    const char* temp;
  };
  const Case cases[] = {
      {"config/hooks.json", "config/.hooks.json.4242.7.tmp"},
      {"hooks.json", ".hooks.json.4242.7.tmp"},
      {"/etc/x", "/etc/.x.4242.7.tmp"},
      {"/x", "/.x.4242.7.tmp"},
      {"a/b/", "a/.b.4242.7.tmp"},
      // No final file name: the name part is "data".
      {"a/b/..", "a/b/.data.4242.7.tmp"},
      {"..", ".data.4242.7.tmp"},
      {"/", "/.data.4242.7.tmp"},
      // Bytes that are not UTF-8 become U+FFFD.
      {"d/n\xff\xfe.json", "d/.n\xEF\xBF\xBD\xEF\xBF\xBD.json.4242.7.tmp"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base::atomic_file_detail::temp_path_for(c.target, 4242, 7).native(), c.temp) << c.target;
  }
}

// A directory in the way of the temporary file makes the write fail, which shows
// which temporary name a call used.
TEST_F(AtomicFileTest, ConsecutiveCallsUseConsecutiveTickets) {
  const fs::path target = dir_ / "t.json";
  const std::uint64_t n = base::atomic_file_detail::take_ticket();
  fs::create_directory(dir_ / temp_name("t.json", n + 1));
  auto blocked = base::write_atomic(target, base::as_bytes("x"));
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind, base::ErrorKind::Io);
  EXPECT_EQ(blocked.error().message, "Is a directory (os error 21)");
  EXPECT_FALSE(fs::exists(target));

  fs::create_directory(dir_ / temp_name("t.json", n + 3));
  EXPECT_TRUE(base::write_atomic(target, base::as_bytes("y")).has_value());   // n + 2
  EXPECT_FALSE(base::write_atomic(target, base::as_bytes("z")).has_value());  // n + 3
  EXPECT_EQ(read(target), "y");
}

TEST_F(AtomicFileTest, PathWithoutFileNameUsesDataAsNamePart) {
  fs::create_directories(dir_ / "sub");
  const std::uint64_t n = base::atomic_file_detail::take_ticket();
  fs::create_directory(dir_ / "sub" / temp_name("data", n + 1));
  auto r = base::write_atomic(dir_ / "sub" / "..", base::as_bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
}

TEST_F(AtomicFileTest, MissingParentFailsWithTheSystemTextAndCreatesNothing) {
  auto r = base::write_atomic(dir_ / "missing" / "a.json", base::as_bytes("x"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, base::ErrorKind::Io);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(names(dir_).empty());
}

TEST_F(AtomicFileTest, FailedRenameRemovesTheTempFileAndKeepsTheTarget) {
  // A non-empty directory cannot be replaced by a file.
  const fs::path target = dir_ / "target";
  fs::create_directories(target);
  std::ofstream(target / "keep") << "old";
  auto r = base::write_atomic(target, base::as_bytes("new"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, base::ErrorKind::Io);
  EXPECT_EQ(r.error().message, "Is a directory (os error 21)");
  EXPECT_EQ(names(dir_), std::vector<std::string>{"target"});
  EXPECT_EQ(read(target / "keep"), "old");
}

TEST_F(AtomicFileTest, AppliesTheRequestedMode) {
  const fs::path target = dir_ / "secret";
  ASSERT_TRUE(base::write_atomic(target, base::as_bytes("k"), fs::perms(0600)).has_value());
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(AtomicFileTest, ConcurrentWritersNeverMixContent) {
  const fs::path target = dir_ / "shared.json";
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      const std::string content(4096 + w, static_cast<char>('a' + w));
      for (int i = 0; i < 25; ++i)
        ASSERT_TRUE(base::write_atomic(target, base::as_bytes(content)).has_value());
    });
  }
  for (auto& t : writers) t.join();
  const std::string final = read(target);
  ASSERT_GE(final.size(), 4096u);
  EXPECT_EQ(final, std::string(final.size(), final[0]));
  EXPECT_EQ(final.size(), 4096u + static_cast<std::size_t>(final[0] - 'a'));
  EXPECT_EQ(names(dir_), std::vector<std::string>{"shared.json"});
}

}  // namespace atomic_file_test
