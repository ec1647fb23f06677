// A child's resource limits, set in the child before its program starts: an allocation past the
// data limit fails there, and a crash writes no core file. A Landlock rule set confines it from
// before its program starts, with no new privileges.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/landlock.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace {

// The child's standard output read to its end through the handed-over descriptor.
std::string output_of(base::ChildProcess& child) {
  const auto fd = child.take_stdout();
  std::string text;
  char buffer[256];
  while (true) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0) break;
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

TEST(ChildProcessLimits, TheDataLimitAndNoCoreFileHoldInTheChild) {
  struct Case {
    const char* script;
    std::optional<std::uint64_t> data_limit;
    bool core_dumps;
    std::string output;
    int code;
  };
  const Case cases[] = {
      {"ulimit -d; ulimit -c", 64ULL << 20, false, "65536\n0\n", 0},
      // 256 MiB wanted under 64: the allocation fails in the child, which reports it.
      {"/usr/bin/python3 -c 'bytearray(256 << 20)' 2>/dev/null || echo refused", 64ULL << 20, true,
       "refused\n", 0},
      {"/usr/bin/python3 -c 'bytearray(256 << 20)' && echo allowed", std::nullopt, true, "allowed\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    base::SpawnOptions options;
    options.argv = {"/bin/sh", "-c", c.script};
    options.stdout_mode = base::StdioMode::Pipe;
    options.data_limit = c.data_limit;
    options.core_dumps = c.core_dumps;
    auto child = base::ChildProcess::spawn(options);
    ASSERT_TRUE(child) << child.error().text();
    EXPECT_EQ(output_of(*child), c.output);
    const auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, c.code);
  }
}

// A rule set that lets a shell run and read only `readable`; an empty descriptor without Landlock.
base::UniqueFd shell_ruleset(const std::filesystem::path& readable) {
  landlock_ruleset_attr attr{};
  attr.handled_access_fs = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE |
                           LANDLOCK_ACCESS_FS_READ_DIR | LANDLOCK_ACCESS_FS_WRITE_FILE |
                           LANDLOCK_ACCESS_FS_MAKE_REG;
  base::UniqueFd ruleset(static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0)));
  if (!ruleset) return ruleset;
  const auto allow = [&](const char* path, std::uint64_t access) {
    base::UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
    if (!fd) return;
    landlock_path_beneath_attr rule{access, fd.get()};
    EXPECT_EQ(::syscall(SYS_landlock_add_rule, ruleset.get(), LANDLOCK_RULE_PATH_BENEATH, &rule, 0), 0);
  };
  const std::uint64_t run =
      LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
  for (const char* dir : {"/usr", "/bin", "/lib", "/lib64"}) allow(dir, run);
  allow("/etc/ld.so.cache", LANDLOCK_ACCESS_FS_READ_FILE);
  allow(readable.c_str(), LANDLOCK_ACCESS_FS_READ_FILE);
  return ruleset;
}

TEST(ChildProcessLimits, ALandlockRuleSetConfinesTheChildFromItsStart) {
  if (::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) <= 0)
    GTEST_SKIP() << "the kernel has no Landlock";
  test_support::TempDir dir;
  std::ofstream(dir / "granted") << "granted\n";
  std::ofstream(dir / "refused") << "refused\n";
  const auto ruleset = shell_ruleset(dir / "granted");
  ASSERT_TRUE(ruleset);
  base::SpawnOptions options;
  options.argv = {
      "/bin/sh", "-c",
      "cat granted; cat refused 2>/dev/null || echo not read; (echo x > made) 2>/dev/null || echo not "
      "made; grep NoNewPrivs /proc/self/status 2>/dev/null || echo no status"};
  options.cwd = dir.path();
  options.stdout_mode = base::StdioMode::Pipe;
  options.landlock_ruleset = ruleset.get();
  auto child = base::ChildProcess::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  // /proc is outside the rules too: the child's own status cannot be read from inside.
  EXPECT_EQ(output_of(*child), "granted\nnot read\nnot made\nno status\n");
  ASSERT_TRUE(child->wait());
  EXPECT_FALSE(std::filesystem::exists(dir / "made"));

  // Without a rule set nothing of that holds.
  options.landlock_ruleset = -1;
  auto free = base::ChildProcess::spawn(options);
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_EQ(output_of(*free), "granted\nrefused\nNoNewPrivs:\t0\n");
  ASSERT_TRUE(free->wait());
}

}  // namespace
