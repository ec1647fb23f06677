// The endpoint's socket receives a batch of datagrams as one operation of the reactor,
// which starts the next receive without looking when the last one drained the socket.
// Datagrams that arrive between a receive and the next one (after the socket was
// drained, before the next receive is queued) must still wake it, and a batch that
// filled every buffer must be followed by a look for more; so bursts of every size
// around the batch's edge, sent exactly then or racing with the receives, all arrive.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "p2p/internal/datagram_socket.hpp"

namespace {

namespace asio = boost::asio;
using p2p::internal::DatagramBatch;
using p2p::internal::DatagramSocket;

constexpr int kBatch = static_cast<int>(DatagramBatch::kMessages);
// Bursts on both sides of one and several batches.
const std::vector<int> kBursts = {
    1, 2, kBatch - 1, kBatch, kBatch + 1, 1, 2 * kBatch, 2 * kBatch + 1, 3, 4 * kBatch + 1, kBatch, 1};

// Who sends each burst: the receiver itself, after a receive and before the next (the
// whole burst waits before that receive starts), or a thread of its own as soon as the
// receiver has had the previous burst (racing with the receives).
enum class Sender { Receiver, Thread };

struct BurstCase {
  Sender sender;
  int threads;
};
const std::vector<BurstCase> kBurstCases = {
    {Sender::Receiver, 1}, {Sender::Receiver, 3}, {Sender::Thread, 1}, {Sender::Thread, 3}};

// A plain blocking UDP socket that sends numbered datagrams to one port on loopback.
class NumberSender {
 public:
  explicit NumberSender(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    to_.sin_family = AF_INET;
    to_.sin_port = htons(port);
    to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  ~NumberSender() { ::close(fd_); }
  void send_burst(int first, int count) {
    for (int n = first; n < first + count; ++n) {
      ASSERT_EQ(::sendto(fd_, &n, sizeof(n), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof(to_)),
                static_cast<ssize_t>(sizeof(n)));
    }
  }

 private:
  int fd_;
  sockaddr_in to_{};
};

// What the receiver has had, for the sending thread to wait on.
struct Progress {
  std::mutex mutex;
  std::condition_variable changed;
  int bursts_done = 0;
};

int first_of(int burst) {
  int first = 0;
  for (int i = 0; i < burst; ++i) first += kBursts[i];
  return first;
}

asio::awaitable<void> receive_all(DatagramSocket& socket, NumberSender& sender, Sender who,
                                  Progress& progress, std::vector<int>& received) {
  DatagramBatch batch;
  for (int burst = 0; burst < static_cast<int>(kBursts.size()); ++burst) {
    if (who == Sender::Receiver) sender.send_burst(first_of(burst), kBursts[burst]);
    const std::size_t wanted = static_cast<std::size_t>(first_of(burst + 1));
    while (received.size() < wanted) {
      boost::system::error_code ec;
      co_await socket.async_receive_batch(batch, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) throw boost::system::system_error(ec);
      for (int i = 0; i < batch.count(); ++i) {
        EXPECT_EQ(batch.size(i), sizeof(int));
        int n = -1;
        std::memcpy(&n, batch.data(i), sizeof(n));
        received.push_back(n);
      }
    }
    std::lock_guard lock(progress.mutex);
    progress.bursts_done = burst + 1;
    progress.changed.notify_all();
  }
}

void receive_bursts(const BurstCase& c) {
  asio::io_context io;
  DatagramSocket socket(asio::make_strand(io));
  socket.open(asio::ip::udp::v4());
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  NumberSender sender(socket.local_endpoint().port());
  Progress progress;
  std::vector<int> received;
  std::exception_ptr failure;
  bool finished = false;
  asio::co_spawn(socket.get_executor(), receive_all(socket, sender, c.sender, progress, received),
                 [&](std::exception_ptr e) {
                   failure = e;
                   finished = true;
                 });

  std::thread sending;
  if (c.sender == Sender::Thread) {
    sending = std::thread([&] {
      for (int burst = 0; burst < static_cast<int>(kBursts.size()); ++burst) {
        {
          std::unique_lock lock(progress.mutex);
          // Bounded only so that a lost datagram fails the test instead of hanging it.
          if (!progress.changed.wait_for(lock, std::chrono::seconds(60),
                                         [&] { return progress.bursts_done == burst; }))
            return;
        }
        sender.send_burst(first_of(burst), kBursts[burst]);
      }
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < c.threads; ++i) threads.emplace_back([&] { io.run_for(std::chrono::seconds(60)); });
  for (auto& t : threads) t.join();
  if (sending.joinable()) sending.join();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished) << "datagrams were not received: " << received.size() << " of "
                        << first_of(static_cast<int>(kBursts.size()));
  std::vector<int> expected(received.size());
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i);
  EXPECT_EQ(received, expected);
}

TEST(DatagramReceive, BurstsAroundTheBatchsEdgeAllArriveInOrder) {
  for (const auto& c : kBurstCases) {
    SCOPED_TRACE(std::string(c.sender == Sender::Receiver ? "sent by the receiver, " : "sent by a thread, ") +
                 std::to_string(c.threads) + " threads");
    receive_bursts(c);
  }
}

// A receive waiting when its socket closes ends with operation_aborted, and the socket
// then refuses new receives at once.
TEST(DatagramReceive, AWaitingReceiveEndsWhenItsSocketCloses) {
  asio::io_context io;
  DatagramSocket socket(asio::make_strand(io));
  socket.open(asio::ip::udp::v4());
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  DatagramBatch batch;
  std::vector<boost::system::error_code> results;
  socket.async_receive_batch(batch, [&](boost::system::error_code ec) {
    results.push_back(ec);
    socket.async_receive_batch(batch, [&](boost::system::error_code again) { results.push_back(again); });
  });
  asio::post(socket.get_executor(), [&] { socket.close(); });
  io.run_for(std::chrono::seconds(60));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0], asio::error::operation_aborted);
  EXPECT_EQ(results[1], asio::error::bad_descriptor);
}

}  // namespace
