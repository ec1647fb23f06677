#include "p2p/internal/address_monitor.hpp"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/background.hpp"

namespace p2p::internal {

namespace address_monitor_detail {

namespace asio = boost::asio;
using RawSocket = asio::basic_raw_socket<asio::generic::raw_protocol>;

constexpr auto kPollInterval = std::chrono::seconds(10);

}  // namespace address_monitor_detail

std::vector<SocketAddr> interface_addresses(std::uint16_t port, bool with_v6) {
  std::vector<SocketAddr> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || !(it->ifa_flags & IFF_UP)) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> octets;
      std::memcpy(octets.data(), &in->sin_addr, 4);
      out.push_back(SocketAddr::v4_addr(octets, port));
    } else if (with_v6 && it->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
      std::array<std::uint8_t, 16> bytes;
      std::memcpy(bytes.data(), &in6->sin6_addr, 16);
      out.push_back(SocketAddr::v6_addr(bytes, port));
    }
  }
  freeifaddrs(list);
  std::ranges::sort(out);
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

struct AddressMonitor::State {
  explicit State(const boost::asio::any_io_executor& ex) : socket(ex), timer(ex) {}
  address_monitor_detail::RawSocket socket;
  boost::asio::steady_timer timer;
  std::function<void()> on_change;
  bool stopped = false;
};

namespace address_monitor_detail {

asio::awaitable<void> watch_netlink(std::shared_ptr<AddressMonitor::State> state) {
  std::array<std::uint8_t, 8192> buffer;
  while (!state->stopped) {
    boost::system::error_code ec;
    co_await state->socket.async_receive(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped || (ec && ec != asio::error::no_buffer_space)) break;
    // Any message of the subscribed groups is news of an address; the caller looks
    // at all addresses again, so the message itself need not be read.
    state->on_change();
  }
}

asio::awaitable<void> poll(std::shared_ptr<AddressMonitor::State> state) {
  while (!state->stopped) {
    state->timer.expires_after(kPollInterval);
    boost::system::error_code ec;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped || ec) break;
    state->on_change();
  }
}

bool open_netlink(RawSocket& socket) {
  boost::system::error_code ec;
  socket.open(asio::generic::raw_protocol(AF_NETLINK, NETLINK_ROUTE), ec);
  if (ec) return false;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_LINK;
  socket.bind(asio::generic::raw_protocol::endpoint(&local, sizeof(local)), ec);
  if (ec) {
    socket.close(ec);
    return false;
  }
  return true;
}

}  // namespace address_monitor_detail

AddressMonitor::AddressMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

AddressMonitor::~AddressMonitor() { stop(); }

std::shared_ptr<AddressMonitor> AddressMonitor::start(const boost::asio::any_io_executor& executor,
                                                      std::function<void()> on_change) {
  using namespace address_monitor_detail;
  auto state = std::make_shared<State>(executor);
  state->on_change = std::move(on_change);
  if (open_netlink(state->socket)) {
    base::spawn_detached(executor, "netlink watch", watch_netlink(state));
  } else {
    base::spawn_detached(executor, "address poll", poll(state));
  }
  return std::shared_ptr<AddressMonitor>(new AddressMonitor(std::move(state)));
}

void AddressMonitor::stop() {
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  state_->on_change = [] {};
  boost::system::error_code ec;
  state_->socket.close(ec);
  state_->timer.cancel();
}

}  // namespace p2p::internal
