// The UDP forwarder that the lifecycle tests put in front of a restarting node.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>

#include "connection_rig.hpp"
#include "fakes/udp_forwarder.hpp"

namespace connection_test {
namespace {

using boost::asio::ip::udp;

// Stopping while clients still send: datagrams the forwarder took in just before its sockets
// closed must not open upstream sockets that nothing closes any more (run_async fails on any
// task left behind).
TEST(UdpForwarder, StopWhileDatagramsArriveLeavesNothingBehind) {
  run_async([]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    const udp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
    udp::socket node(executor, loopback);
    auto forwarder = co_await fakes::UdpForwarder::start(
        p2p::SocketAddr::v4_addr({127, 0, 0, 1}, node.local_endpoint().port()));
    const p2p::SocketAddr front = forwarder->address();
    const udp::endpoint to(asio::ip::address_v4({front.ip[0], front.ip[1], front.ip[2], front.ip[3]}),
                           front.port);

    udp::socket client(executor, loopback);
    const std::array<std::uint8_t, 40> datagram{};
    client.send_to(asio::buffer(datagram), to);
    std::array<std::uint8_t, 64> got{};
    udp::endpoint from;
    const std::size_t n = co_await node.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
    EXPECT_EQ(n, datagram.size());

    // A burst the forwarder is still working through when it stops.
    for (int i = 0; i < 200; ++i) client.send_to(asio::buffer(datagram), to);
    co_await forwarder->stop();
  });
}

}  // namespace
}  // namespace connection_test
