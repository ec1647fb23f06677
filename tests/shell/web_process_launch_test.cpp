// The stand-in for WebKit's launch read: only that read of a helper that died first is answered,
// with a process id no process has; every other receive is the C library's.
#include "shell/web_process_launch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace shell {
namespace {

constexpr const char* kWebKit = "/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0";

// A socket pair as WebKit makes the launch one: the reading end with credentials passed.
struct LaunchSocket {
  int read_end = -1;
  int write_end = -1;
  explicit LaunchSocket(bool pass_credentials) {
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    read_end = ends[1];
    write_end = ends[0];
    const int on = pass_credentials ? 1 : 0;
    EXPECT_EQ(::setsockopt(read_end, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)), 0);
  }
  void close_writer() {
    ::close(write_end);
    write_end = -1;
  }
  ~LaunchSocket() {
    ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
};

// WebKit's read: one byte and room for one set of credentials.
struct LaunchRead {
  char byte = 'x';
  iovec iov{&byte, 1};
  struct {
    alignas(cmsghdr) char buffer[CMSG_SPACE(sizeof(ucred))];
  } control{};
  msghdr message{};
  LaunchRead() {
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof(control.buffer);
  }
};

TEST(WebProcessLaunch, OnlyWebKitsReadOfAClosedLaunchSocketIsStoodIn) {
  struct Case {
    const char* what;
    bool pass_credentials;
    bool sent;  // the helper sent its byte before the socket closed
    std::size_t control_size;
    std::size_t iov_size;
    const char* caller;
    bool want;
  };
  const Case cases[] = {
      {"WebKit's read, nothing sent", true, false, CMSG_SPACE(sizeof(ucred)), 1, kWebKit, true},
      {"the byte arrived", true, true, CMSG_SPACE(sizeof(ucred)), 1, kWebKit, false},
      {"another library's read", true, false, CMSG_SPACE(sizeof(ucred)), 1,
       "/usr/lib/x86_64-linux-gnu/libgio-2.0.so.0", false},
      {"no caller known", true, false, CMSG_SPACE(sizeof(ucred)), 1, nullptr, false},
      {"no credentials passed on the socket", false, false, CMSG_SPACE(sizeof(ucred)), 1, kWebKit, false},
      {"another control buffer", true, false, CMSG_SPACE(sizeof(int)), 1, kWebKit, false},
      {"a longer read", true, false, CMSG_SPACE(sizeof(ucred)), 2, kWebKit, false},
  };
  for (const Case& c : cases) {
    LaunchSocket socket(c.pass_credentials);
    if (c.sent) {
      ASSERT_EQ(::write(socket.write_end, "", 1), 1);
    }
    socket.close_writer();
    LaunchRead read;
    char two[2];
    if (c.iov_size == 2) read.iov = {two, 2};
    const ssize_t received = ::recvmsg(socket.read_end, &read.message, 0);
    EXPECT_EQ(received, c.sent ? 1 : 0) << c.what << ": the test's own receive is the C library's";
    EXPECT_EQ(is_unsent_launch_read(socket.read_end, &read.message, c.control_size, received, c.caller),
              c.want)
        << c.what;
  }
}

// The shape of the read and its socket are judged before its caller is looked up (which takes the
// loader's lock): the end of a connection read as the program's network code reads it, into
// plain buffers, is passed on at once, on a local socket or not.
TEST(WebProcessLaunch, OnlyAReadOfTheLaunchReadsShapeHasItsCallerLookedUp) {
  LaunchSocket socket(true);
  socket.close_writer();
  char bytes[512];
  iovec iov{bytes, sizeof bytes};
  msghdr plain{};
  plain.msg_iov = &iov;
  plain.msg_iovlen = 1;
  ASSERT_EQ(::recvmsg(socket.read_end, &plain, 0), 0);
  EXPECT_FALSE(may_be_unsent_launch_read(socket.read_end, &plain, 0, 0));
  LaunchRead read;
  ASSERT_EQ(::recvmsg(socket.read_end, &read.message, 0), 0);
  EXPECT_TRUE(may_be_unsent_launch_read(socket.read_end, &read.message, sizeof(read.control.buffer), 0));
  EXPECT_FALSE(may_be_unsent_launch_read(socket.read_end, &read.message, sizeof(read.control.buffer), 1));
}

TEST(WebProcessLaunch, TheStandInReadsAsOneByteFromAProcessIdNoProcessHas) {
  LaunchRead read;
  ASSERT_EQ(answer_unsent_launch_read(&read.message), 1);
  EXPECT_EQ(read.byte, '\0');
  const cmsghdr* header = CMSG_FIRSTHDR(&read.message);
  ASSERT_NE(header, nullptr);
  EXPECT_EQ(header->cmsg_level, SOL_SOCKET);
  EXPECT_EQ(header->cmsg_type, SCM_CREDENTIALS);
  ASSERT_EQ(header->cmsg_len, CMSG_LEN(sizeof(ucred)));
  ucred credentials{};
  std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
  EXPECT_EQ(credentials.pid, kNoProcessId);
  EXPECT_EQ(credentials.uid, ::getuid());
  EXPECT_EQ(CMSG_NXTHDR(&read.message, const_cast<cmsghdr*>(header)), nullptr);
  // WebKit signals that id when it ends the helper: no process gets it.
  EXPECT_EQ(::kill(kNoProcessId, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(WebProcessLaunch, AHelperThatSentItsByteIsNamedByItsOwnProcessId) {
  guard_web_process_launches();
  LaunchSocket socket(true);
  ASSERT_EQ(::write(socket.write_end, "", 1), 1);
  LaunchRead read;
  ASSERT_EQ(::recvmsg(socket.read_end, &read.message, 0), 1);
  const cmsghdr* header = CMSG_FIRSTHDR(&read.message);
  ASSERT_NE(header, nullptr);
  ucred credentials{};
  std::memcpy(&credentials, CMSG_DATA(header), sizeof(credentials));
  EXPECT_EQ(credentials.pid, ::getpid());
}

}  // namespace
}  // namespace shell
