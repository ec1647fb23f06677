/*
 * Runs a small HTTP server on a loopback port and its own thread, serving an update manifest and a
 * package and taking in reports. Each connection is a coroutine that reads one request, builds the
 * answer from the scripted state, writes it and closes. Tests steer the answers through the
 * setters and read back what clients sent; both sides meet in the shared state under script_lock.
 * Changes apply to requests answered after them.
 */
#include "fakes/fake_update_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <mutex>
#include <thread>

namespace fakes {

namespace asio = boost::asio;
using asio::ip::tcp;

// Shared by the server object, its thread and the coroutines. The acceptor is built from io, so io
// has to be declared first. The port is written before the thread starts and not changed
// afterwards, which is why it is read without the lock.
struct FakeUpdateServer::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t port = 0;

  mutable std::mutex script_lock;  // guards everything below
  unsigned manifest_status = 204;
  std::string manifest;
  std::string package;
  std::optional<std::size_t> cut_after;
  bool ignore_ranges = false;
  std::optional<std::size_t> ranges_from;
  bool hide_range_total = false;
  unsigned report_status = 200;
  std::vector<std::string> ranges;
  std::vector<std::string> manifest_targets;
  std::vector<std::string> reports;
};

namespace fake_update_server_detail {

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

struct Request {
  std::string method;
  std::string target;
  std::string range;
  std::size_t content_length = 0;
};

// Takes the head including its closing blank line. That line has no colon and is skipped, after
// which line_end + 2 equals the size and the loop ends. Header names are compared in lower case,
// and headers other than the two used here are ignored.
Request parse_head(const std::string& head) {
  Request out;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const auto space = first.find(' ');
  out.method = first.substr(0, space);
  // For "GET /packages/tilvaron HTTP/1.1" the spaces are at 3 and 22, so 18 characters are taken
  // from position 4.
  out.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
  while (line_end != std::string::npos && line_end + 2 < head.size()) {
    const auto next = head.find("\r\n", line_end + 2);
    const std::string line = head.substr(line_end + 2, next - line_end - 2);
    // Moves on before the colon test, as the continue would otherwise repeat the same line
    // forever.
    line_end = next;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "range") out.range = value;
    if (name == "content-length") out.content_length = std::stoul(value);
  }
  return out;
}

// Each line in extra must bring its own line ending, because the Connection header follows it
// directly.
std::string answer_head(unsigned status, const std::string& reason, std::size_t length,
                        const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra + "Connection: close\r\n\r\n";
}

asio::awaitable<void> serve(std::shared_ptr<FakeUpdateServer::State> state, tcp::socket socket) {
  try {
    std::string buffer;
    const std::size_t head_end = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer),
                                                                 "\r\n\r\n", asio::use_awaitable);
    Request request = parse_head(buffer.substr(0, head_end));
    // Reading up to the blank line may also have pulled in the start of the body. With a
    // Content-Length of 10 and 4 bytes already here, only the missing 6 are read; waiting for all
    // 10 would hang.
    std::string body = buffer.substr(head_end);
    if (body.size() < request.content_length) {
      std::string rest(request.content_length - body.size(), '\0');
      co_await asio::async_read(socket, asio::buffer(rest), asio::use_awaitable);
      body += rest;
    }
    std::string out;
    std::optional<std::size_t> cut;
    {
      // The answer is built whole inside this block, so the lock is released before the write
      // suspends the coroutine.
      std::lock_guard lock(state->script_lock);
      // A prefix match, so a query string is accepted; the full target is recorded for the test to
      // check.
      if (request.target.starts_with("/tilvaron-updates/latest.json")) {
        state->manifest_targets.push_back(request.target);
        const std::string text = state->manifest_status == 204 ? std::string() : state->manifest;
        out = answer_head(state->manifest_status, state->manifest_status == 204 ? "No Content" : "OK",
                          text.size(), "Content-Type: application/json\r\n") +
              text;
      } else if (request.target == "/tilvaron-updates/report" && request.method == "POST") {
        state->reports.push_back(body);
        out = answer_head(state->report_status, "Whatever", 0);
      } else if (request.target == "/packages/tilvaron") {
        // Recorded for every package request; an empty entry means that no Range header came.
        state->ranges.push_back(request.range);
        const std::string& package = state->package;
        std::size_t from = 0;
        // The number parse stops at the dash, so "bytes=100-" gives 100, and an end offset is not
        // honoured. For a package of 1000 bytes the answer is then 900 bytes with "bytes
        // 100-999/1000".
        if (request.range.starts_with("bytes=")) from = std::stoul(request.range.substr(6));
        // The scripted offset replaces the one asked for, to imitate a server that resumes from
        // the wrong place. Requests without a Range header still get the whole package.
        if (state->ranges_from && !request.range.empty()) from = *state->ranges_from;
        std::string head;
        std::string rest;
        if (state->ignore_ranges || request.range.empty()) {
          head = answer_head(200, "OK", package.size());
          rest = package;
        } else if (from >= package.size()) {
          head = answer_head(416, "Range Not Satisfiable", 0,
                             "Content-Range: bytes */" + std::to_string(package.size()) + "\r\n");
        } else {
          rest = package.substr(from);
          head = answer_head(
              206, "Partial Content", rest.size(),
              "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(package.size() - 1) +
                  "/" + (state->hide_range_total ? std::string("*") : std::to_string(package.size())) +
                  "\r\n");
        }
        // The head already states the full length, so the client sees the connection close early:
        // with 1000 bytes promised and a cut at 300, it receives 300. The reset limits this to one
        // answer, so a retry is served in full.
        if (state->cut_after) {
          rest = rest.substr(0, std::min(rest.size(), *state->cut_after));
          state->cut_after.reset();
        }
        out = head + rest;
      } else {
        out = answer_head(404, "Not Found", 9) + "not found";
      }
    }
    // A client that hangs up or sends an unreadable number raises an exception, which ends only
    // this connection through the shutdown below.
    co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
  } catch (const std::exception&) {
  }
  boost::system::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

asio::awaitable<void> accept_loop(std::shared_ptr<FakeUpdateServer::State> state) {
  for (;;) {
    tcp::socket socket = co_await state->acceptor.async_accept(asio::use_awaitable);
    // Each connection gets its own coroutine, so a client that stalls does not keep others from
    // being accepted.
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace fake_update_server_detail

// Port 0 lets the system pick a free one, so the real port is read back after binding. Listening
// starts before the constructor returns, so a client may connect at once. The accept loop is
// queued before the thread starts, because run returns immediately when it has no work.
FakeUpdateServer::FakeUpdateServer() : state_(std::make_shared<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  state_->port = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, fake_update_server_detail::accept_loop(state_), asio::detached);
  state_->thread = std::thread([state = state_] { state->io.run(); });
}

// The waiting accept keeps run busy, so stop has to come first or the join would never finish.
FakeUpdateServer::~FakeUpdateServer() {
  state_->io.stop();
  state_->thread.join();
}

std::string FakeUpdateServer::origin() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string FakeUpdateServer::package_url() const { return origin() + "/packages/tilvaron"; }

void FakeUpdateServer::set_manifest(unsigned status, std::string body) {
  std::lock_guard lock(state_->script_lock);
  state_->manifest_status = status;
  state_->manifest = std::move(body);
}

void FakeUpdateServer::set_package(std::string bytes) {
  std::lock_guard lock(state_->script_lock);
  state_->package = std::move(bytes);
}

// Holds for one package answer; a second call before that replaces the first value.
void FakeUpdateServer::cut_next_package_after(std::size_t bytes) {
  std::lock_guard lock(state_->script_lock);
  state_->cut_after = bytes;
}

// Takes precedence over answer_ranges_from: the whole package goes out with status 200 whatever
// range was asked for.
void FakeUpdateServer::ignore_ranges(bool ignore) {
  std::lock_guard lock(state_->script_lock);
  state_->ignore_ranges = ignore;
}

void FakeUpdateServer::answer_ranges_from(std::optional<std::size_t> offset) {
  std::lock_guard lock(state_->script_lock);
  state_->ranges_from = offset;
}

void FakeUpdateServer::hide_range_total(bool hide) {
  std::lock_guard lock(state_->script_lock);
  state_->hide_range_total = hide;
}

void FakeUpdateServer::set_report_status(unsigned status) {
  std::lock_guard lock(state_->script_lock);
  state_->report_status = status;
}

std::vector<std::string> FakeUpdateServer::package_ranges() const {
  std::lock_guard lock(state_->script_lock);
  return state_->ranges;
}

std::vector<std::string> FakeUpdateServer::manifest_targets() const {
  std::lock_guard lock(state_->script_lock);
  return state_->manifest_targets;
}

std::vector<std::string> FakeUpdateServer::report_bodies() const {
  std::lock_guard lock(state_->script_lock);
  return state_->reports;
}

}  // namespace fakes
