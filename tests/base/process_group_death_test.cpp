// A child whose whole process group ends with this process: what the program starts ends with it
// too, where a plain bound child's grandchildren live on; the child still answers as its program
// ended, its pipes and its failures to start as before.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/runtime.hpp"

namespace process_group_death_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

base::SpawnOptions group_bound(std::vector<std::string> argv, bool whole_group = true) {
  base::SpawnOptions options;
  options.argv = std::move(argv);
  options.stdout_mode = base::StdioMode::Pipe;
  options.group_dies_with_parent = whole_group;
  return options;
}

// The first line of the child's output, read to its end.
std::string first_line(base::Runtime& runtime, base::ChildProcess& child) {
  auto task = [&]() -> asio::awaitable<std::string> {
    std::string text;
    std::uint8_t buffer[64];
    while (text.find('\n') == std::string::npos) {
      auto n = co_await child.read_stdout(buffer);
      if (!n || *n == 0) break;
      text.append(reinterpret_cast<const char*>(buffer), *n);
    }
    co_return text.substr(0, text.find('\n'));
  };
  return asio::co_spawn(runtime.executor(), task(), asio::use_future).get();
}

// Whether the process behind `pidfd` ends within `limit` (a bound on a hang, not a wait for time).
bool ends_within(int pidfd, std::chrono::milliseconds limit) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(limit.count())) == 1;
}

// The thread that started the child ends, as the application's threads end with it: the child
// gets its death signal. With the whole group bound its grandchild ends too; without, the
// grandchild outlives the child.
TEST(ChildGroupDeath, WhatTheProgramStartedEndsWithTheParentOnlyWhenTheWholeGroupIsBound) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  for (const bool whole_group : {true, false}) {
    SCOPED_TRACE(whole_group ? "whole group" : "the child alone");
    std::optional<base::ChildProcess> child;
    int grandchild = -1;
    std::thread([&] {
      child.emplace(
          *base::ChildProcess::spawn(group_bound({"sh", "-c", "sleep 600 & echo $!; wait"}, whole_group)));
      grandchild = std::stoi(first_line(runtime, *child));
    }).join();
    const int grandchild_fd = static_cast<int>(::syscall(SYS_pidfd_open, grandchild, 0));
    ASSERT_GE(grandchild_fd, 0);
    EXPECT_EQ(child->wait().value(), (base::ExitStatus{0, SIGKILL}));
    if (whole_group) {
      EXPECT_TRUE(ends_within(grandchild_fd, 20s)) << "the grandchild outlived the parent";
    } else {
      EXPECT_FALSE(ends_within(grandchild_fd, 0ms));
      ::kill(grandchild, SIGKILL);
      EXPECT_TRUE(ends_within(grandchild_fd, 20s));
    }
    ::close(grandchild_fd);
  }
}

// The child with its whole group bound answers as its program ended: an exit code, a signal, a
// terminate; its output comes through; a program that cannot start is an error.
TEST(ChildGroupDeath, TheChildAnswersAsItsProgramEnded) {
  base::Runtime runtime({.io_threads = 1, .blocking_threads = 1});
  const struct {
    std::vector<std::string> argv;
    base::ExitStatus status;
  } cases[] = {
      {{"true"}, {0, 0}},
      {{"sh", "-c", "exit 7"}, {7, 0}},
      {{"sh", "-c", "kill -TERM $$"}, {0, SIGTERM}},
      {{"sh", "-c", "kill -KILL $$"}, {0, SIGKILL}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto child = base::ChildProcess::spawn(group_bound(c.argv));
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(child->wait().value(), c.status);
  }
  auto said = base::ChildProcess::spawn(group_bound({"sh", "-c", "echo said"}));
  ASSERT_TRUE(said);
  EXPECT_EQ(first_line(runtime, *said), "said");
  EXPECT_TRUE(said->wait().value().success());

  auto sleeper = base::ChildProcess::spawn(group_bound({"sleep", "600"}));
  ASSERT_TRUE(sleeper);
  EXPECT_EQ(asio::co_spawn(runtime.executor(), sleeper->terminate(20s), asio::use_future).get().value(),
            (base::ExitStatus{0, SIGTERM}));

  auto missing = base::ChildProcess::spawn(group_bound({"/nonexistent/dir/prog"}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, base::ErrorKind::NotFound);
}

}  // namespace process_group_death_test
