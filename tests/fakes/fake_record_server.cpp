/*
 * Keeps records in memory and serves them over HTTP: the PUT and GET handlers and the test's
 * accessors share one State, guarded by its mutex. start() builds that state, binds the server and
 * spawns its serving loop, so the other methods need an object that start() returned. A PUT also
 * sends a message on the `filed` channel, which wakes a test suspended in wait_for_record().
 */
#include "fakes/fake_record_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <stdexcept>

#include "net/http_server.hpp"

namespace fakes {

namespace asio = boost::asio;

struct FakeRecordServer::State {
  explicit State(asio::any_io_executor executor) : filed(std::move(executor), 1024) {}
  mutable std::mutex state_lock;  // guards records, puts and requests
  std::map<std::string, base::Bytes> records;
  std::map<std::string, std::size_t> puts;
  std::size_t requests = 0;
  // One message per record filed.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> filed;
};

namespace fake_record_server_detail {

constexpr std::string_view kPrefix = "/pkarr/";

asio::awaitable<net::HttpResponse> put(std::shared_ptr<FakeRecordServer::State> state,
                                       net::HttpRequest request) {
  const std::string id = request.path.substr(kPrefix.size());
  {
    std::lock_guard lock(state->state_lock);
    ++state->requests;
    state->records[id] = base::Bytes(request.body.begin(), request.body.end());
    ++state->puts[id];
  }
  // Sent once the record is in place and the lock is gone, so a woken waiter finds it. try_send
  // does not suspend; with 1024 messages already buffered it drops this one.
  state->filed.try_send(boost::system::error_code{});
  co_return net::HttpResponse::empty(204);
}

asio::awaitable<net::HttpResponse> get(std::shared_ptr<FakeRecordServer::State> state,
                                       net::HttpRequest request) {
  const std::string id = request.path.substr(kPrefix.size());
  std::lock_guard lock(state->state_lock);
  ++state->requests;
  auto it = state->records.find(id);
  if (it == state->records.end()) co_return net::HttpResponse::empty(404);
  co_return net::HttpResponse::text(200, std::string(it->second.begin(), it->second.end()),
                                    "application/octet-stream");
}

// The coroutine's own shared_ptr keeps the server alive for as long as it serves.
asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

}  // namespace fake_record_server_detail

asio::awaitable<std::shared_ptr<FakeRecordServer>> FakeRecordServer::start() {
  namespace d = fake_record_server_detail;
  auto executor = co_await asio::this_coro::executor;
  auto out = std::make_shared<FakeRecordServer>();
  out->state_ = std::make_shared<State>(executor);
  auto state = out->state_;
  net::Router router;
  const std::string pattern = std::string(d::kPrefix) + "*";
  router.add("PUT", pattern, [state](net::HttpRequest request) { return d::put(state, std::move(request)); });
  router.add("GET", pattern, [state](net::HttpRequest request) { return d::get(state, std::move(request)); });
  net::HttpServerOptions options;
  options.body_limit = 4096;
  // Port 0 has the system pick a free port, which base_url() reads back from the bound address.
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router), options);
  if (!server) throw std::runtime_error("fake record server: " + server.error().message);
  out->server_ = std::move(*server);
  asio::co_spawn(executor, d::serve(out->server_), asio::detached);
  co_return out;
}

FakeRecordServer::~FakeRecordServer() = default;

std::string FakeRecordServer::base_url() const { return "http://" + server_->address().text() + "/pkarr"; }

std::optional<base::Bytes> FakeRecordServer::record(const std::string& id_hex) const {
  std::lock_guard lock(state_->state_lock);
  auto it = state_->records.find(id_hex);
  if (it == state_->records.end()) return std::nullopt;
  return it->second;
}

void FakeRecordServer::set_record(const std::string& id_hex, base::Bytes record) {
  std::lock_guard lock(state_->state_lock);
  // Changes the stored bytes only: neither `puts` nor `requests` moves and no message is sent, so
  // wait_for_record() does not take this for a filing.
  state_->records[id_hex] = std::move(record);
}

std::size_t FakeRecordServer::request_count() const {
  std::lock_guard lock(state_->state_lock);
  return state_->requests;
}

asio::awaitable<base::Bytes> FakeRecordServer::wait_for_record(std::string id_hex, std::size_t times) {
  for (;;) {
    {
      std::lock_guard lock(state_->state_lock);
      auto it = state_->puts.find(id_hex);
      // `puts` counts from the start, not from this call: with times = 2 and two PUTs already in,
      // this returns at once with the bytes stored now. The lock ends with this block, before the
      // wait.
      if (it != state_->puts.end() && it->second >= times) co_return state_->records[id_hex];
    }
    // A message names no id, so a PUT for another id only leads round the loop again. Once stop()
    // has closed the channel and no message is left, this throws.
    co_await state_->filed.async_receive(asio::use_awaitable);
  }
}

void FakeRecordServer::stop() {
  server_->stop();
  state_->filed.close();
}

}  // namespace fakes
