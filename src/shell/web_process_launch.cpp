#include "shell/web_process_launch.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string_view>

#include "base/log.hpp"

namespace shell {
namespace web_process_launch_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::window"};

using Receive = ssize_t (*)(int, msghdr*, int);

std::atomic<Receive> real_receive{nullptr};

Receive receive_of_libc() {
  Receive found = real_receive.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = reinterpret_cast<Receive>(dlsym(RTLD_NEXT, "recvmsg"));
    real_receive.store(found, std::memory_order_release);
  }
  return found;
}

bool socket_option_on(int fd, int option, int expected) {
  int value = 0;
  socklen_t size = sizeof(value);
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &size) == 0 && value == expected;
}

}  // namespace web_process_launch_detail

namespace wpl = web_process_launch_detail;

void guard_web_process_launches() { (void)wpl::receive_of_libc(); }

bool may_be_unsent_launch_read(int fd, const msghdr* message, std::size_t control_size, ssize_t received) {
  if (received != 0 || message == nullptr) return false;
  if (message->msg_iovlen != 1 || message->msg_iov == nullptr || message->msg_iov[0].iov_len != 1)
    return false;
  if (message->msg_control == nullptr || control_size != CMSG_SPACE(sizeof(ucred))) return false;
  return wpl::socket_option_on(fd, SO_DOMAIN, AF_UNIX) && wpl::socket_option_on(fd, SO_PASSCRED, 1);
}

bool is_unsent_launch_read(int fd, const msghdr* message, std::size_t control_size, ssize_t received,
                           const char* caller_path) {
  if (caller_path == nullptr ||
      std::string_view(caller_path).find("/libwebkit2gtk-4.1.so") == std::string_view::npos)
    return false;
  return may_be_unsent_launch_read(fd, message, control_size, received);
}

ssize_t answer_unsent_launch_read(msghdr* message) {
  static_cast<char*>(message->msg_iov[0].iov_base)[0] = 0;
  message->msg_controllen = CMSG_SPACE(sizeof(ucred));
  message->msg_flags = 0;
  cmsghdr* header = CMSG_FIRSTHDR(message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_CREDENTIALS;
  header->cmsg_len = CMSG_LEN(sizeof(ucred));
  const ucred credentials{kNoProcessId, ::getuid(), ::getgid()};
  std::memcpy(CMSG_DATA(header), &credentials, sizeof(credentials));
  return 1;
}

}  // namespace shell

// The program's receive (see web_process_launch.hpp): libraries that call recvmsg reach this one
// first, and it is the C library's for every call but the one it stands in for.
extern "C" __attribute__((visibility("default"))) ssize_t recvmsg(int fd, msghdr* message, int flags) {
  namespace wpl = shell::web_process_launch_detail;
  const std::size_t control_size = message != nullptr ? message->msg_controllen : 0;
  const ssize_t received = wpl::receive_of_libc()(fd, message, flags);
  // The read's shape and its socket first: every connection of the program ends in a receive of
  // nothing, and finding the caller's library takes the loader's lock and a walk of its tables
  // (on a closing loopback connection, more than the rest of its request).
  if (!shell::may_be_unsent_launch_read(fd, message, control_size, received)) return received;
  Dl_info caller{};
  if (dladdr(__builtin_return_address(0), &caller) == 0) return received;
  if (!shell::is_unsent_launch_read(fd, message, control_size, received, caller.dli_fname)) return received;
  wpl::kLog.warn("a web process ended before it had started; reported to WebKit as crashed");
  return shell::answer_unsent_launch_read(message);
}
