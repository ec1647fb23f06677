// A child's resource limits, set in the child before its program starts: an allocation past the
// data limit fails there, and a crash writes no core file.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "base/process.hpp"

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

}  // namespace
