// The workbench under connection churn: how long the user's request takes while other clients
// keep opening a connection, sending one request and closing it, against the same clients on
// kept-open connections in the same run. The workbench server in front of the real application,
// as the host runs it; every client is a plain socket on a thread of its own, as the page and
// other programs are processes of their own.
//   quiet        the user's requests alone
//   kept-open    64 clients sending one request after another on their own connections
//   churn        the 64 clients, each request on a new connection closed after its answer
//   churn 403    the same without the token: each answered 403 on its head
// For each: the user's requests (one every 20 ms, half on a kept-open connection and half on a new
// one) p50, p99 and max, and the clients' answered requests (connections) per second.
// WORKBENCH_CHURN_SECONDS sets each phase's length (default 4), WORKBENCH_CHURN_CLIENTS the number
// of other clients (default 64).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent_host/agent_runtime.hpp"
#include "app/agent_host/workbench_server.hpp"
#include "base/runtime.hpp"
#include "hosted_app_rig.hpp"
#include "support/temp_dir.hpp"

namespace workbench_churn_bench_detail {

using Clock = std::chrono::steady_clock;

int clients_count() {
  const char* text = std::getenv("WORKBENCH_CHURN_CLIENTS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 64;
}
const int kClients = clients_count();
constexpr auto kUserEvery = std::chrono::milliseconds(20);

std::string api_request(std::uint16_t port, bool token) {
  const std::string body = R"({"cmd":"turn_active","session_id":"bench"})";
  std::string out = "POST /api HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n";
  if (token) out += "Authorization: Bearer bench-token\r\n";
  return out + "\r\n" + body;
}

int open_connection(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads one whole answer (its Content-Length body); the status, or 0.
int exchange(int fd, const std::string& request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return 0;
  std::string in;
  char chunk[4096];
  for (;;) {
    const std::size_t end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      const std::size_t at = in.find("Content-Length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) return std::atoi(in.c_str() + 9);
    }
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return 0;
    in.append(chunk, static_cast<std::size_t>(n));
  }
}

enum class Load { Quiet, KeptOpen, Churn, ChurnRefused };

struct Phase {
  const char* name;
  Load load;
};

struct Outcome {
  std::vector<double> kept_ms;   // the user's requests on the kept-open connection
  std::vector<double> fresh_ms;  // the user's requests on a new connection each
  double client_rate = 0;        // the other clients' answered requests per second
  int failures = 0;
};

Outcome run_phase(std::uint16_t port, Load load, Clock::duration length) {
  std::atomic<bool> stop{false};
  std::atomic<long> answered{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  if (load != Load::Quiet) {
    const std::string request = api_request(port, load != Load::ChurnRefused);
    const int expected = load == Load::ChurnRefused ? 403 : 200;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, request, expected] {
        int fd = -1;
        while (!stop.load(std::memory_order_relaxed)) {
          if (fd < 0) fd = open_connection(port);
          if (fd < 0 || exchange(fd, request) != expected) {
            failures.fetch_add(1);
            if (fd >= 0) ::close(fd);
            fd = -1;
          } else {
            answered.fetch_add(1, std::memory_order_relaxed);
          }
          if (load != Load::KeptOpen && fd >= 0) {
            ::close(fd);
            fd = -1;
          }
        }
        if (fd >= 0) ::close(fd);
      });
    }
  }
  Outcome out;
  const std::string user = api_request(port, true);
  int kept = open_connection(port);
  const auto start = Clock::now();
  for (int i = 0; Clock::now() - start < length; ++i) {
    const bool fresh = i % 2 == 1;
    const auto asked = Clock::now();
    int fd = fresh ? open_connection(port) : kept;
    int status = fd < 0 ? 0 : exchange(fd, user);
    if (!fresh && status != 200) {  // closed by the server to make room: the page opens another
      if (kept >= 0) ::close(kept);
      kept = fd = open_connection(port);
      status = fd < 0 ? 0 : exchange(fd, user);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - asked).count();
    if (status != 200) ++out.failures;
    (fresh ? out.fresh_ms : out.kept_ms).push_back(ms);
    if (fresh && fd >= 0) ::close(fd);
    std::this_thread::sleep_until(asked + kUserEvery);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  stop = true;
  for (auto& c : clients) c.join();
  if (kept >= 0) ::close(kept);
  out.client_rate = static_cast<double>(answered.load()) / seconds;
  out.failures += failures.load();
  return out;
}

double at(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void print(const char* name, const Outcome& o) {
  std::vector<double> all = o.kept_ms;
  all.insert(all.end(), o.fresh_ms.begin(), o.fresh_ms.end());
  std::printf(
      "%-10s clients %8.0f req/s | user kept p50 %7.2f p99 %8.2f ms | user new conn p50 %7.2f p99 %8.2f ms | "
      "max %8.2f ms | failures %d\n",
      name, o.client_rate, at(o.kept_ms, 0.5), at(o.kept_ms, 0.99), at(o.fresh_ms, 0.5), at(o.fresh_ms, 0.99),
      at(all, 1.0), o.failures);
}

}  // namespace workbench_churn_bench_detail

int main() {
  namespace d = workbench_churn_bench_detail;
  namespace asio = boost::asio;
  test_support::TempDir dir;
  ::setenv("HOME", (dir / "home").c_str(), 1);
  const char* seconds_text = std::getenv("WORKBENCH_CHURN_SECONDS");
  const auto length = std::chrono::seconds(seconds_text != nullptr ? std::atoi(seconds_text) : 4);
  app::agent_host::AgentRuntime agent_runtime;
  base::Runtime runtime;
  std::shared_ptr<app::agent_host::HostedAgent> application =
      bench_hosted_app::real_application(runtime, agent_runtime, dir.path());
  app::agent_host::WorkbenchServerState state;
  state.token = "bench-token";
  state.app = application;
  auto server = app::agent_host::bind_workbench_server(runtime.executor(), std::move(state), 0);
  if (!server) {
    std::fprintf(stderr, "bind failed\n");
    return 1;
  }
  auto served = asio::co_spawn(runtime.executor(), (*server)->serve(), asio::use_future);
  const std::uint16_t port = (*server)->address().port;
  const d::Phase phases[] = {{"quiet", d::Load::Quiet},
                             {"kept-open", d::Load::KeptOpen},
                             {"churn", d::Load::Churn},
                             {"churn 403", d::Load::ChurnRefused}};
  std::printf("%d clients, %lld s a phase, the user's request every %lld ms\n", d::kClients,
              static_cast<long long>(length.count()), static_cast<long long>(d::kUserEvery.count()));
  for (const auto& phase : phases) d::print(phase.name, d::run_phase(port, phase.load, length));
  (*server)->stop();
  served.get();
  asio::co_spawn(runtime.executor(), application->shutdown(), asio::use_future).get();
  application.reset();
  agent_runtime.stop();
  return 0;
}
