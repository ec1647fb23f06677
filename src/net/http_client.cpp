#include "net/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "base/async.hpp"
#include "base/background.hpp"

namespace net {

namespace asio = boost::asio;

std::string response_too_large_text(std::size_t limit) {
  return "响应体超过 " + std::to_string(limit) + " 字节上限";
}

// What an open exchange hands from curl (on the client's strand) to its reader.
struct HttpExchange::Queue {
  using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  explicit Queue(const asio::any_io_executor& executor) : signal(executor, 1) {}

  std::mutex queue_lock;  // guards events, failure and over
  std::deque<HttpEvent> events;
  std::optional<base::Error> failure;
  bool over = false;  // the end or a failure is queued
  Signal signal;      // a wake-up for a waiting reader; the events above are what counts

  void push(HttpEvent event) {
    {
      std::lock_guard lock(queue_lock);
      if (over) return;
      over = event.kind == HttpEvent::Kind::End;
      events.push_back(std::move(event));
    }
    (void)signal.try_send(boost::system::error_code{});
  }
  void fail(base::Error error) {
    {
      std::lock_guard lock(queue_lock);
      if (over) return;
      over = true;
      failure = std::move(error);
    }
    (void)signal.try_send(boost::system::error_code{});
  }
};

namespace http_client_detail {

// Tells the waiting caller that `outcome` is set.
using DoneChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Transfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  HttpClientRequest request;
  HttpClientResponse response;
  char error_text[CURL_ERROR_SIZE] = {};
  std::optional<DoneChannel> done;
  std::optional<base::Result<HttpClientResponse>> outcome;
  bool finished = false;
  // Set for an exchange read as it arrives (HttpClient::open).
  std::shared_ptr<HttpExchange::Queue> queue;
  bool head_seen = false;
  bool over_limit = false;  // the body held passed the request's response_limit
  bool follows = false;     // curl follows this transfer's redirects
};

// Whether curl goes on from this head to the address it names, so that it is not the response.
bool followed_redirect(const Transfer& transfer, unsigned status) {
  const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return transfer.follows && redirect && transfer.response.headers.find("location").has_value();
}

// Whether send() holds this transfer's body, and so caps it.
bool holds_body(const Transfer& transfer) { return !transfer.queue && !transfer.request.on_body; }

// The text of a transport failure: before the response's head it names the request.
std::string failure_text(const Transfer& transfer, std::string curl_text) {
  if (transfer.head_seen) return curl_text;
  return "error sending request for url (" + transfer.request.url + "): " + curl_text;
}

void push_head(Transfer& transfer, unsigned status) {
  if (transfer.head_seen) return;
  transfer.head_seen = true;
  if (!transfer.queue) return;
  HttpEvent head;
  head.kind = HttpEvent::Kind::Head;
  head.status = status;
  head.headers = transfer.response.headers;
  transfer.queue->push(std::move(head));
}

// One socket that curl watches, registered with the reactor once for as long as curl uses it. Each
// wait re-arms that registration, which reports the readiness the socket already has, so no edge is
// missed between curl's reads. A wait that ends when curl no longer wants its direction is dropped.
struct Watch {
  explicit Watch(curl_socket_t s) : fd(s) {}
  curl_socket_t fd;
  int wanted = 0;
  bool removed = false;
  bool waiting_in = false;   // a read wait is pending on `descriptor`
  bool waiting_out = false;  // a write wait is pending on `descriptor`
  // Bumped when the descriptor is let go: waits made on an earlier one are stale.
  std::uint64_t generation = 0;
  std::optional<asio::posix::stream_descriptor> descriptor;
};

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (transfer->queue) {
    HttpEvent piece;
    piece.kind = HttpEvent::Kind::Data;
    piece.data.assign(data, n);
    transfer->queue->push(std::move(piece));
  } else if (transfer->request.on_body) {
    transfer->request.on_body(std::string_view(data, n));
  } else {
    if (n > transfer->request.response_limit - transfer->response.body.size()) {
      // Any other count than n makes curl end the transfer.
      transfer->over_limit = true;
      return 0;
    }
    transfer->response.body.append(data, n);
  }
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of a head; an interim (1xx) one is followed by another.
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    const auto code = static_cast<unsigned>(status);
    if (status >= 200 && !followed_redirect(*transfer, code)) push_head(*transfer, code);
    return n;
  }
  if (line.starts_with("HTTP/")) {
    transfer->response.headers = HttpHeaders();  // a new response (after 100 or a redirect)
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  transfer->response.headers.add(std::string(line.substr(0, colon)), std::string(value));
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace http_client_detail

struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  using Strand = asio::strand<asio::any_io_executor>;
  using Transfer = http_client_detail::Transfer;
  using Watch = http_client_detail::Watch;

  Impl(asio::any_io_executor executor, HttpClientOptions options)
      : strand(asio::make_strand(executor)), timer(strand), options(std::move(options)) {
    http_client_detail::global_init();
    multi = curl_multi_init();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  ~Impl() {
    // Transfers still under way when the client goes without its close (its runtime stopped first)
    // go with it: their handles, and the connections they hold, would be left behind.
    auto left = std::exchange(transfers, {});
    for (auto& [easy, transfer] : left) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_slist_free_all(transfer->header_list);
      curl_slist_free_all(transfer->resolve_list);
      transfer->easy = nullptr;
      transfer->header_list = nullptr;
      transfer->resolve_list = nullptr;
      transfer->finished = true;
    }
    for (auto& [fd, watch] : watches) release(*watch);
    curl_multi_cleanup(multi);
  }

  Strand strand;
  asio::steady_timer timer;
  bool timer_armed = false;            // a wait on `timer` is pending
  std::uint64_t timer_generation = 0;  // of the pending wait; an earlier one that ends is stale
  std::optional<std::chrono::steady_clock::time_point> timer_due;  // curl's deadline
  const HttpClientOptions options;
  CURLM* multi = nullptr;
  // Touched on the strand only.
  std::map<curl_socket_t, std::shared_ptr<Watch>> watches;
  // Connection sockets that curl opened and closes through this client: their registration stays
  // while a connection waits idle in curl's cache, and goes when curl closes the socket.
  std::set<curl_socket_t> own_sockets;
  std::map<CURL*, std::shared_ptr<Transfer>> transfers;
  bool closed = false;

  static int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (what == CURL_POLL_REMOVE) {
      if (self->own_sockets.contains(s) && connected(s)) {
        // An idle connection: its registration stays, but nothing waits on it until a transfer takes
        // it up again (a wait left pending would keep this client and its executor busy for nothing).
        if (auto it = self->watches.find(s); it != self->watches.end()) {
          it->second->wanted = 0;
          stop_waiting(*it->second);
        }
        return 0;
      }
      // A connection still being made is closed without the close callback when its transfer goes:
      // it goes from here, before its number can be taken again.
      self->own_sockets.erase(s);
      self->forget(s);
      return 0;
    }
    auto& watch = self->watches[s];
    if (!watch) watch = std::make_shared<Watch>(s);
    watch->wanted = what;
    self->arm(watch);
    return 0;
  }

  void forget(curl_socket_t s) {
    if (auto it = watches.find(s); it != watches.end()) {
      it->second->removed = true;
      release(*it->second);
      watches.erase(it);
    }
  }

  static curl_socket_t on_open(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* self = static_cast<Impl*>(user);
    const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    if (s == CURL_SOCKET_BAD) return s;
    // A number still watched belonged to a socket closed behind curl's back: that watch is stale.
    self->forget(s);
    if (purpose == CURLSOCKTYPE_IPCXN) self->own_sockets.insert(s);
    return s;
  }

  static int on_close(void* user, curl_socket_t s) {
    auto* self = static_cast<Impl*>(user);
    self->forget(s);
    self->own_sockets.erase(s);
    return ::close(s);
  }

  // curl keeps one deadline and moves it on nearly every call. The timer is set again only when the
  // new deadline comes before the one it waits for; one that ends early is set on to the deadline.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (timeout_ms < 0) {
      self->timer_due.reset();  // a pending wait ends without acting
      return 0;
    }
    if (timeout_ms == 0) {
      // At once: a handler, not a trip through the timer.
      self->timer_due.reset();
      std::weak_ptr<Impl> weak = self->weak_from_this();
      base::start_job(self->strand, "curl time-out", [weak] {
        if (auto impl = weak.lock()) impl->act(CURL_SOCKET_TIMEOUT, 0);
      });
      return 0;
    }
    const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    self->timer_due = due;
    if (self->timer_armed && self->timer.expiry() <= due) return 0;
    self->set_timer(due);
    return 0;
  }

  void set_timer(std::chrono::steady_clock::time_point at) {
    timer_armed = true;
    const std::uint64_t generation = ++timer_generation;
    timer.expires_at(at);
    std::weak_ptr<Impl> weak = weak_from_this();
    timer.async_wait([weak, generation](boost::system::error_code ec) {
      auto impl = weak.lock();
      if (ec || !impl || impl->timer_generation != generation) return;
      impl->timer_armed = false;
      if (!impl->timer_due) return;
      if (std::chrono::steady_clock::now() < *impl->timer_due) {
        impl->set_timer(*impl->timer_due);
        return;
      }
      impl->timer_due.reset();
      impl->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  static bool connected(curl_socket_t s) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return ::getpeername(s, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
  }

  // Ends the pending waits (as aborted) and keeps the registration.
  static void stop_waiting(Watch& watch) {
    if (!watch.waiting_in && !watch.waiting_out) return;
    ++watch.generation;
    watch.waiting_in = false;
    watch.waiting_out = false;
    if (watch.descriptor) {
      boost::system::error_code ignored;
      watch.descriptor->cancel(ignored);
    }
  }

  // Lets go of the socket without closing it (curl owns it); pending waits end as aborted.
  static void release(Watch& watch) {
    ++watch.generation;
    watch.waiting_in = false;
    watch.waiting_out = false;
    if (watch.descriptor) {
      (void)watch.descriptor->release();
      watch.descriptor.reset();
    }
  }

  // Waits for each direction curl wants that has no wait pending yet.
  void arm(const std::shared_ptr<Watch>& watch) {
    if (watch->removed || watch->wanted == 0) return;
    if (!watch->descriptor) {
      boost::system::error_code ec;
      watch->descriptor.emplace(strand);
      watch->descriptor->assign(watch->fd, ec);
      if (ec) {
        watch->descriptor.reset();
        return;
      }
    }
    if (watch->wanted & CURL_POLL_IN) wait(watch, CURL_CSELECT_IN);
    if (watch->wanted & CURL_POLL_OUT) wait(watch, CURL_CSELECT_OUT);
  }

  void wait(const std::shared_ptr<Watch>& watch, int flag) {
    const bool in = flag == CURL_CSELECT_IN;
    bool& waiting = in ? watch->waiting_in : watch->waiting_out;
    if (waiting) return;
    waiting = true;
    const std::uint64_t generation = watch->generation;
    const auto type = in ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write;
    watch->descriptor->async_wait(
        type, [self = shared_from_this(), watch, generation, flag, in](boost::system::error_code e) {
          if (watch->generation != generation) return;  // that descriptor is gone; so is its wait
          (in ? watch->waiting_in : watch->waiting_out) = false;
          if (e == asio::error::operation_aborted) return;
          if (e) {
            // The registration went bad under the socket (its number closed and reused): start afresh,
            // and let curl look at the socket itself.
            release(*watch);
            self->act(watch->fd, CURL_CSELECT_ERR);
            self->arm(watch);
            return;
          }
          const int direction = in ? CURL_POLL_IN : CURL_POLL_OUT;
          if (!(watch->wanted & direction)) return;  // curl stopped wanting it meanwhile
          self->act(watch->fd, flag);
          self->arm(watch);
        });
  }

  void act(curl_socket_t fd, int flags) {
    int running = 0;
    curl_multi_socket_action(multi, fd, flags, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      auto it = transfers.find(message->easy_handle);
      if (it == transfers.end()) continue;
      auto transfer = it->second;
      const CURLcode code = message->data.result;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
        transfer->response.status = static_cast<unsigned>(status);
        http_client_detail::push_head(*transfer, transfer->response.status);
        if (transfer->queue) transfer->queue->push(HttpEvent{});
        finish(transfer, std::move(transfer->response));
      } else if (transfer->over_limit || code == CURLE_FILESIZE_EXCEEDED) {
        finish(transfer, base::fail(response_too_large_text(transfer->request.response_limit),
                                    base::ErrorKind::InvalidInput));
      } else {
        std::string text = transfer->error_text[0] != '\0' ? transfer->error_text : curl_easy_strerror(code);
        text = http_client_detail::failure_text(*transfer, std::move(text));
        const auto kind = code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::Timeout : base::ErrorKind::Io;
        if (transfer->queue) transfer->queue->fail(base::Error(kind, text));
        finish(transfer, base::fail(std::move(text), kind));
      }
    }
  }

  void finish(const std::shared_ptr<Transfer>& transfer, base::Result<HttpClientResponse> outcome) {
    if (transfer->finished) return;
    transfer->finished = true;
    curl_multi_remove_handle(multi, transfer->easy);
    curl_easy_cleanup(transfer->easy);
    curl_slist_free_all(transfer->header_list);
    curl_slist_free_all(transfer->resolve_list);
    transfer->resolve_list = nullptr;
    transfers.erase(transfer->easy);
    transfer->easy = nullptr;
    transfer->header_list = nullptr;
    if (transfer->queue && !outcome) transfer->queue->fail(outcome.error());
    transfer->outcome.emplace(std::move(outcome));
    if (transfer->done) (void)transfer->done->try_send(boost::system::error_code{});
  }

  void start(const std::shared_ptr<Transfer>& transfer) {
    if (closed) {
      transfer->finished = true;
      if (transfer->queue) transfer->queue->fail(base::cancelled_error());
      transfer->outcome.emplace(base::fail(base::cancelled_error()));
      if (transfer->done) (void)transfer->done->try_send(boost::system::error_code{});
      return;
    }
    CURL* easy = curl_easy_init();
    transfer->easy = easy;
    const auto& request = transfer->request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    // Every request of this client is a web request: a URL of any other scheme is refused, as a
    // redirect to one is.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &http_client_detail::on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &http_client_detail::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    const auto timeout = request.timeout.count() != 0 ? request.timeout : options.timeout;
    const auto connect_timeout = request.connect_timeout.value_or(options.connect_timeout);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
    if (const long redirects = request.max_redirects.value_or(options.max_redirects); redirects > 0) {
      transfer->follows = true;
      curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(easy, CURLOPT_MAXREDIRS, redirects);
      curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    }
    // A proxy's answer to CONNECT is not the response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A body announced longer than send() may hold is refused before it is read.
    if (http_client_detail::holds_body(*transfer) && request.method != "HEAD" &&
        request.response_limit <= static_cast<std::size_t>(INT64_MAX))
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.response_limit));
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
    curl_slist* list = curl_slist_append(nullptr, "Expect:");
    for (const auto& field : request.headers.fields()) {
      list = curl_slist_append(list, (field.name + ": " + field.value).c_str());
    }
    if (!options.user_agent.empty() && !request.headers.find("user-agent"))
      list = curl_slist_append(list, ("User-Agent: " + options.user_agent).c_str());
    transfer->header_list = list;
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    for (const auto& entry : request.resolve)
      transfer->resolve_list = curl_slist_append(transfer->resolve_list, entry.c_str());
    if (transfer->resolve_list) curl_easy_setopt(easy, CURLOPT_RESOLVE, transfer->resolve_list);
    transfers[easy] = transfer;
    curl_multi_add_handle(multi, easy);
  }

  void cancel(const std::shared_ptr<Transfer>& transfer) {
    if (transfer->finished || transfer->easy == nullptr) return;
    finish(transfer, base::fail(base::cancelled_error()));
  }

  void close() {
    closed = true;
    auto all = transfers;
    for (auto& [easy, transfer] : all) cancel(transfer);
  }
};

HttpClient::HttpClient(asio::any_io_executor executor)
    : HttpClient(std::move(executor), HttpClientOptions{}) {}

HttpClient::HttpClient(asio::any_io_executor executor, HttpClientOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

HttpClient::~HttpClient() {
  auto impl = impl_;
  base::start_job(impl->strand, "http client close", [impl] { impl->close(); });
}

asio::awaitable<base::Result<HttpClientResponse>> HttpClient::send(HttpClientRequest request) {
  auto transfer = std::make_shared<http_client_detail::Transfer>();
  transfer->request = std::move(request);
  transfer->done.emplace(co_await asio::this_coro::executor, 1);
  auto impl = impl_;
  base::start_job(impl->strand, "http transfer start", [impl, transfer] { impl->start(transfer); });
  auto [ec] = co_await transfer->done->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) {
    // The caller was cancelled: the transfer goes too.
    base::start_job(impl->strand, "http transfer cancel", [impl, transfer] { impl->cancel(transfer); });
    co_return base::fail(base::cancelled_error());
  }
  co_return std::move(*transfer->outcome);
}

HttpExchange HttpClient::open(HttpClientRequest request) {
  auto transfer = std::make_shared<http_client_detail::Transfer>();
  transfer->request = std::move(request);
  transfer->request.on_body = nullptr;
  transfer->queue = std::make_shared<HttpExchange::Queue>(impl_->strand.get_inner_executor());
  auto impl = impl_;
  base::start_job(impl->strand, "http transfer start", [impl, transfer] { impl->start(transfer); });
  HttpExchange exchange;
  exchange.queue_ = transfer->queue;
  std::weak_ptr<Impl> weak = impl;
  exchange.abandon_ = [weak, transfer] {
    if (auto impl = weak.lock())
      base::start_job(impl->strand, "http transfer cancel", [impl, transfer] { impl->cancel(transfer); });
  };
  return exchange;
}

HttpExchange::HttpExchange(HttpExchange&& other) noexcept
    : queue_(std::move(other.queue_)), abandon_(std::exchange(other.abandon_, nullptr)) {}

HttpExchange& HttpExchange::operator=(HttpExchange&& other) noexcept {
  if (this != &other) {
    if (abandon_) abandon_();
    queue_ = std::move(other.queue_);
    abandon_ = std::exchange(other.abandon_, nullptr);
  }
  return *this;
}

HttpExchange::~HttpExchange() {
  if (abandon_) abandon_();
}

asio::awaitable<base::Result<std::optional<HttpEvent>>> HttpExchange::next(std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const auto executor = co_await asio::this_coro::executor;
  auto& queue = *queue_;
  for (;;) {
    {
      std::lock_guard lock(queue.queue_lock);
      if (!queue.events.empty()) {
        // The end stays queued, so that it answers again.
        if (queue.events.front().kind == HttpEvent::Kind::End)
          co_return std::optional<HttpEvent>(HttpEvent{});
        HttpEvent event = std::move(queue.events.front());
        queue.events.pop_front();
        co_return std::optional<HttpEvent>(std::move(event));
      }
      if (queue.failure) co_return base::fail(*queue.failure);
    }
    if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<HttpEvent>();
    asio::steady_timer timer(executor, deadline);
    // Either way round the queue is looked at again; a wake-up lost to the race costs nothing.
    (void)co_await (queue.signal.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                    timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  }
}

}  // namespace net
