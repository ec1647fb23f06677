#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/background.hpp"
#include "base/json_fwd.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"

namespace shell {
namespace single_instance_detail {

constexpr base::Logger kLog{"quorvel_app_lib::shell::single_instance"};
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::size_t kMaxMessage = 256 * 1024;
// A first instance may hold the lock a moment before it listens.
constexpr int kConnectAttempts = 50;
constexpr auto kConnectPause = std::chrono::milliseconds(40);
constexpr int kClientReadTimeoutMs = 2000;

std::string errno_text() { return std::strerror(errno); }

base::Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof(addr.sun_path)) {
    return base::fail("instance socket path too long", base::ErrorKind::InvalidInput);
  }
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes, within the size and time limits.
std::optional<std::string> read_message(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, kClientReadTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

base::Status send_to_primary(const std::filesystem::path& socket_path, const std::string& payload) {
  auto addr = socket_address(socket_path);
  if (!addr) return base::fail(addr.error());
  std::string last_error = "no instance socket";
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return base::fail(errno_text(), base::ErrorKind::Io);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) == 0) {
      bool sent = write_all(fd, payload);
      ::close(fd);
      if (sent) return {};
      return base::fail(errno_text(), base::ErrorKind::Io);
    }
    last_error = errno_text();
    ::close(fd);
    std::this_thread::sleep_for(kConnectPause);
  }
  return base::fail(last_error, base::ErrorKind::Io);
}

}  // namespace single_instance_detail

namespace sid = single_instance_detail;

std::filesystem::path default_instance_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') return std::filesystem::path(runtime) / "quorvel-app";
  return std::filesystem::path("/tmp") / ("quorvel-app-" + std::to_string(::getuid()));
}

std::string encode_instance_message(const InstanceMessage& message) {
  base::Json doc = base::Json::object();
  doc["argv"] = message.argv;
  doc["cwd"] = message.cwd;
  return doc.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

base::Result<InstanceMessage> decode_instance_message(std::string_view text) {
  auto read = base::parse_json_text(text, &base::decode_json_value);
  if (!read || !read->is_object()) return base::fail("bad instance message", base::ErrorKind::Parse);
  const base::Json& doc = *read;
  InstanceMessage out;
  auto argv = doc.find("argv");
  auto cwd = doc.find("cwd");
  if (argv == doc.end() || !argv->is_array() || cwd == doc.end() || !cwd->is_string()) {
    return base::fail("bad instance message", base::ErrorKind::Parse);
  }
  for (const auto& item : *argv) {
    if (!item.is_string()) return base::fail("bad instance message", base::ErrorKind::Parse);
    out.argv.push_back(item.get<std::string>());
  }
  out.cwd = cwd->get<std::string>();
  return out;
}

struct SingleInstance::Impl {
  int lock_fd = -1;
  int listen_fd = -1;
  int stop_pipe[2] = {-1, -1};
  std::filesystem::path socket_path;
  InstanceHandler handler;
  std::thread listener;

  void listen_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
      int ready = ::poll(fds, 2, -1);
      if (ready < 0) {
        if (errno == EINTR) continue;
        sid::kLog.error("instance listener failed", {{"error", sid::errno_text()}});
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::optional<std::string> text = sid::read_message(client);
      ::close(client);
      if (!text) continue;
      auto message = decode_instance_message(*text);
      if (!message) {
        sid::kLog.warn("ignored a malformed message of a second start");
        continue;
      }
      if (handler) handler(std::move(*message));
    }
  }

  ~Impl() {
    if (listener.joinable()) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
      listener.join();
    }
    if (listen_fd >= 0) {
      ::close(listen_fd);
      std::error_code ec;
      std::filesystem::remove(socket_path, ec);
    }
    for (int fd : stop_pipe) {
      if (fd >= 0) ::close(fd);
    }
    if (lock_fd >= 0) ::close(lock_fd);  // releases the lock
  }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

base::Result<SingleInstance::Claim> SingleInstance::claim(const std::filesystem::path& dir,
                                                          const InstanceMessage& message,
                                                          InstanceHandler handler) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::fail(ec.message(), base::ErrorKind::Io);
  // Another user's folder (say a planted one in /tmp) must not carry our socket.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::fail(sid::errno_text(), base::ErrorKind::Io);
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
    return base::fail("instance folder is not ours: " + dir.string(), base::ErrorKind::Io);
  }
  ::chmod(dir.c_str(), 0700);

  auto impl = std::make_unique<Impl>();
  const std::filesystem::path lock_path = dir / sid::kLockName;
  impl->socket_path = dir / sid::kSocketName;
  impl->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (impl->lock_fd < 0) return base::fail(sid::errno_text(), base::ErrorKind::Io);

  if (::flock(impl->lock_fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return base::fail(sid::errno_text(), base::ErrorKind::Io);
    auto sent = sid::send_to_primary(impl->socket_path, encode_instance_message(message));
    if (!sent) return base::fail(sent.error());
    return Claim{true, nullptr};
  }

  // We hold the lock: a socket file left by an ended instance is stale.
  std::filesystem::remove(impl->socket_path, ec);
  auto addr = sid::socket_address(impl->socket_path);
  if (!addr) return base::fail(addr.error());
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0) return base::fail(sid::errno_text(), base::ErrorKind::Io);
  if (::bind(impl->listen_fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0 ||
      ::listen(impl->listen_fd, 8) != 0 || ::pipe2(impl->stop_pipe, O_CLOEXEC) != 0) {
    return base::fail(sid::errno_text(), base::ErrorKind::Io);
  }
  impl->handler = std::move(handler);
  Impl* raw = impl.get();
  impl->listener = base::start_thread("single-instance listener", [raw] { raw->listen_loop(); });
  return Claim{false, std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)))};
}

}  // namespace shell
