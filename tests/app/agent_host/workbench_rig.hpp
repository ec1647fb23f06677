// A workbench server on 127.0.0.1 in front of a fake agent application, with an HTTP client for
// its routes and a raw socket for the requests a client library would tidy up.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/attachments/attachment_store.hpp"
#include "agent/app/sessions/event_bus.hpp"
#include "agent/app/turn/session_methods.hpp"
#include "app/agent_host/workbench_server.hpp"
#include "base/runtime.hpp"
#include "base/wake_signal.hpp"
#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace workbench_test {

namespace asio = boost::asio;
using Json = base::Json;

// Stands in for the agent application: answers requests by a script, runs streamed sends that the
// test can hold, publishes on a real event bus and keeps attachments under a real data root.
class FakeBackend final : public app::agent_host::WorkbenchBackend {
 public:
  FakeBackend(asio::any_io_executor executor, std::optional<std::filesystem::path> root)
      : executor_(std::move(executor)),
        bus_(agent::app::EventBus(executor_)),
        release_(executor_),
        root_(std::move(root)) {}

  // The dispatcher's answer to one request text; an error is the worker's failure.
  std::function<base::Result<std::string>(const std::string&)> answer = [](const std::string& request) {
    return base::Result<std::string>(R"({"ok":true,"data":)" + Json(request).dump() + "}");
  };
  // Values a send writes before it waits (when held) and after.
  std::vector<Json> before_hold{Json{{"kind", "text_delta"}, {"text", "he"}}};
  std::vector<Json> after_hold{Json{{"kind", "text_delta"}, {"text", "llo"}}};
  bool hold = false;

  boost::asio::awaitable<base::Result<std::string>> dispatch(std::string request) override {
    {
      std::lock_guard lock(seen_lock);
      requests.push_back(request);
    }
    co_return answer(request);
  }

  void start_stream_send(base::JsonResult<app::local_store::Req> request,
                         agent::app::StreamChannel channel) override {
    asio::co_spawn(executor_, run_send(std::move(request), std::move(channel)), asio::detached);
  }

  agent::app::BusReceiver subscribe() override { return bus_->subscribe(); }

  // Runs as each upload's staging begins, before it writes (a test holds it there, as a slow disk
  // would).
  std::function<void()> while_staging;

  agent::app::UploadStaging begin_upload(std::string_view extension) override {
    if (while_staging) while_staging();
    return agent::app::UploadStaging(root_, std::string(extension));
  }

  agent::app::AppResult<agent::app::AttachmentFile> read_attachment(std::string_view session_id,
                                                                    std::string_view path) override {
    agent::app::SessionMethodServices services;
    services.data_root = root_;
    return agent::app::read_attachment(services, session_id, path);
  }

  // A note event; its text is "m<seq>" unless one is given.
  void publish(std::string session_id, std::uint64_t seq, std::string text = {}) {
    agent::app::BusEvent message;
    message.session_id = std::move(session_id);
    message.event.seq = seq;
    if (text.empty()) text = "m" + std::to_string(seq);
    message.event.kind = agent::EventKind(agent::EventKind::Note{std::move(text)});
    bus_->bus_send_event(std::move(message));
  }
  void close_bus() { bus_.reset(); }
  void release() { release_.notify(); }

  std::mutex seen_lock;  // guards requests, sends
  std::vector<std::string> requests;
  std::vector<app::local_store::Req> sends;
  // Set when the first send has written its last value: true when the stream's reader was gone.
  std::promise<bool> send_finished;

 private:
  boost::asio::awaitable<void> run_send(base::JsonResult<app::local_store::Req> request,
                                        agent::app::StreamChannel channel) {
    if (!request) {
      channel.push(Json{{"kind", "stream_error"}, {"message", "invalid request json"}});
      co_return;
    }
    {
      std::lock_guard lock(seen_lock);
      sends.push_back(*request);
    }
    for (const Json& value : before_hold) channel.push(value);
    if (hold) co_await release_.wait();
    for (const Json& value : after_hold) channel.push(value);
    const bool gone = channel.push(Json{{"kind", "stream_done"}}) == base::PushOutcome::ReceiverGone;
    if (!finish_told_) {
      finish_told_ = true;
      send_finished.set_value(gone);
    }
  }

  asio::any_io_executor executor_;
  std::optional<agent::app::EventBus> bus_;
  base::WakeSignal release_;
  std::optional<std::filesystem::path> root_;
  bool finish_told_ = false;  // sends run on the one runtime thread
};

struct Reply {
  unsigned status = 0;
  net::HttpHeaders headers;
  std::string body;

  std::string header(std::string_view name) const { return std::string(headers.find(name).value_or("")); }
  bool has(std::string_view name) const { return headers.find(name).has_value(); }
};

class WorkbenchRig : public ::testing::Test {
 protected:
  struct Settings {
    std::string token = "tok";
    bool shim = true;
    bool hide_rail = true;
    bool with_root = true;
    std::size_t max_connections = app::agent_host::kMaxWorkbenchConnections;
    std::chrono::steady_clock::duration write_timeout = app::agent_host::kWorkbenchWriteTimeout;
    std::chrono::steady_clock::duration untrusted_body_timeout = app::agent_host::kUntrustedBodyTimeout;
    std::chrono::steady_clock::duration keep_alive = app::agent_host::kEventStreamKeepAlive;
  };

  void SetUp() override { start(Settings{}); }

  void start(Settings settings) {
    stop();
    std::filesystem::create_directories(ui_dir());
    backend = std::make_shared<FakeBackend>(runtime.executor(),
                                            settings.with_root ? std::optional(data_root()) : std::nullopt);
    app::agent_host::WorkbenchServerState state;
    state.token = settings.token;
    state.ui_dir = ui_dir();
    state.app = backend;
    state.blocking = runtime.blocking_executor();
    state.shim = settings.shim;
    state.hide_rail = settings.hide_rail;
    state.max_connections = settings.max_connections;
    state.write_timeout = settings.write_timeout;
    state.untrusted_body_timeout = settings.untrusted_body_timeout;
    state.keep_alive = settings.keep_alive;
    auto bound = app::agent_host::bind_workbench_server(runtime.executor(), std::move(state), 0);
    ASSERT_TRUE(bound) << bound.error().message;
    server = *bound;
    port = server->address().port;
    served = asio::co_spawn(runtime.executor(), app::agent_host::serve_workbench(server), asio::use_future);
    client = std::make_unique<net::HttpClient>(runtime.executor());
  }

  void stop() {
    client.reset();
    if (server) {
      server->abort();
      served.get();
      server.reset();
    }
  }

  void TearDown() override { stop(); }

  std::filesystem::path ui_dir() const { return dir / "ui"; }
  std::filesystem::path data_root() const { return dir / "agent"; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port); }

  void write_file(const std::filesystem::path& path, const std::string& bytes) const {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  Reply http(std::string method, std::string target,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    net::HttpClientRequest request;
    request.method = std::move(method);
    request.url = base_url() + target;
    request.body = std::move(body);
    // Only a hang guard: on a loaded disk the sync of a 20 MB upload alone may take a minute.
    request.timeout = std::chrono::seconds(240);
    for (auto& [name, value] : headers) request.headers.add(std::move(name), std::move(value));
    auto response = run(client->send(std::move(request)));
    if (!response) throw std::runtime_error("http: " + response.error().message);
    return Reply{response->status, std::move(response->headers), std::move(response->body)};
  }

  // The bytes that come back for `request`, read until the server closes the connection.
  std::string raw(const std::string& request) const {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(request));
    return read_to_close(socket);
  }

  // A connection to the server.
  asio::ip::tcp::socket connect(asio::io_context& io,
                                std::optional<int> receive_buffer = std::nullopt) const {
    asio::ip::tcp::socket socket(io);
    socket.open(asio::ip::tcp::v4());
    if (receive_buffer) socket.set_option(asio::socket_base::receive_buffer_size(*receive_buffer));
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    return socket;
  }

  // Everything the server sends on `socket` until it closes the connection.
  static std::string read_to_close(asio::ip::tcp::socket& socket) {
    std::string out;
    std::array<char, 65536> buffer;
    for (;;) {
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
      if (ec) break;
      out.append(buffer.data(), n);
    }
    return out;
  }

  // An event stream read as it comes.
  struct Stream {
    net::HttpExchange exchange;
    unsigned status = 0;
    net::HttpHeaders headers;
    std::string body;
    bool ended = false;
  };

  Stream open(std::string method, std::string target, std::string body = {}) {
    net::HttpClientRequest request;
    request.method = std::move(method);
    request.url = base_url() + target;
    request.body = std::move(body);
    request.headers.add("Authorization", "Bearer tok");
    Stream stream{client->open(std::move(request)), 0, {}, {}, false};
    while (stream.status == 0 && !stream.ended) step(stream);
    return stream;
  }

  // Reads until the body holds `text` or the stream ends; false when it ended first.
  bool read_until(Stream& stream, std::string_view text) {
    while (stream.body.find(text) == std::string::npos) {
      if (stream.ended) return false;
      step(stream);
    }
    return true;
  }

  void read_to_end(Stream& stream) {
    while (!stream.ended) step(stream);
  }

  test_support::TempDir dir;
  base::Runtime runtime{base::Runtime::Options{1, 2}};
  std::shared_ptr<FakeBackend> backend;
  std::shared_ptr<net::HttpServer> server;
  std::future<void> served;
  std::unique_ptr<net::HttpClient> client;
  std::uint16_t port = 0;

 private:
  void step(Stream& stream) {
    auto event = run(stream.exchange.next(std::chrono::milliseconds(60'000)));
    if (!event) throw std::runtime_error("stream: " + event.error().message);
    if (!*event) throw std::runtime_error("stream: nothing for a minute");
    switch ((*event)->kind) {
      case net::HttpEvent::Kind::Head:
        stream.status = (*event)->status;
        stream.headers = std::move((*event)->headers);
        break;
      case net::HttpEvent::Kind::Data:
        stream.body += (*event)->data;
        break;
      case net::HttpEvent::Kind::End:
        stream.ended = true;
        break;
    }
  }
};

}  // namespace workbench_test
