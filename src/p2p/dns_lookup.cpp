/*
 * Looks up a node's TXT records with c-ares and returns the first that decodes as a signed address
 * record for that node. c-ares owns the sockets and decides on retries, while the loop in
 * dns_lookup() uses Asio to wait for a socket or for the next time-out. After each wait
 * ares_process_fd does the work that is due, and on_answer() fills the Query and ends the loop.
 * Failure of any kind gives an empty result.
 */
#include "p2p/internal/dns_lookup.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "base/log.hpp"

namespace p2p::internal {

namespace dns_lookup_detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

constexpr base::Logger kDnsLog{"quorvel_app_lib::discovery"};
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr int kEdnsPayload = 1232;

struct Query {
  bool done = false;
  std::vector<std::string> texts;  // one per TXT record, its strings joined
};

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* answer, int length) {
  auto* query = static_cast<Query*>(arg);
  // Set before the status is looked at, so that a failed query ends the waiting loop too.
  query->done = true;
  if (status != ARES_SUCCESS) return;
  ares_txt_ext* list = nullptr;
  if (ares_parse_txt_reply_ext(answer, length, &list) != ARES_SUCCESS) return;
  for (ares_txt_ext* it = list; it != nullptr; it = it->next) {
    // One TXT record can consist of several strings, and record_start marks the first: "ab" and
    // "cd" of one record become "abcd".
    if (it->record_start || query->texts.empty()) query->texts.emplace_back();
    query->texts.back().append(reinterpret_cast<const char*>(it->txt), it->length);
  }
  ares_free_data(list);
}

// Destroys the channel (its pending query answers ARES_EDESTRUCTION) before the query
// state it points at goes.
struct Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel != nullptr) ares_destroy(channel);
  }
};

// Initialises c-ares once per process. A failure is remembered as well, so later lookups give up
// at once.
bool library_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS; });
  return ready;
}

}  // namespace dns_lookup_detail

boost::asio::awaitable<std::optional<AddressRecord>> dns_lookup(NodeId id, std::string origin,
                                                                std::vector<std::string> servers) {
  namespace d = dns_lookup_detail;
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  if (!d::library_ready()) co_return std::nullopt;
  const std::string name = dns_record_name(id, origin);

  ares_options options{};
  options.timeout = static_cast<int>(kDnsTryTimeout.count());
  options.tries = kDnsTries;
  options.flags = ARES_FLAG_EDNS;
  options.ednspsz = d::kEdnsPayload;
  // Must stay declared before `channel`: locals go in reverse order, and ares_destroy still calls
  // on_answer with this address.
  d::Query query;
  d::Channel channel;
  // c-ares reads just the fields whose bits are in the mask, so a new option needs its bit here as
  // well.
  if (ares_init_options(&channel.channel, &options,
                        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_EDNSPSZ) !=
      ARES_SUCCESS) {
    channel.channel = nullptr;
    co_return std::nullopt;
  }
  if (!servers.empty()) {
    std::string csv;
    for (const auto& s : servers) csv += (csv.empty() ? "" : ",") + s;
    if (ares_set_servers_ports_csv(channel.channel, csv.c_str()) != ARES_SUCCESS) {
      d::kDnsLog.warn("DNS servers refused: " + csv);
      co_return std::nullopt;
    }
  }
  // The answer may come before this call returns, for instance for a name that cannot be encoded;
  // the loop is then skipped.
  ares_query(channel.channel, name.c_str(), ns_c_in, ns_t_txt, d::on_answer, &query);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!query.done) {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    // Asked anew in each round, because c-ares may open or close sockets whenever it works.
    const int bits = ares_getsock(channel.channel, sockets, ARES_GETSOCK_MAXNUM);
    ares_socket_t fd = ARES_SOCKET_BAD;
    bool want_write = false;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      if (ARES_GETSOCK_READABLE(bits, i) || ARES_GETSOCK_WRITABLE(bits, i)) {
        fd = sockets[i];
        want_write = ARES_GETSOCK_WRITABLE(bits, i);
        break;
      }
    }
    timeval tv{};
    const timeval* next = ares_timeout(channel.channel, nullptr, &tv);
    // Rounds down to whole milliseconds: 1 s and 234567 us wait 1234 ms. Waking early does no
    // harm, as the loop just goes round again.
    const auto wait =
        next != nullptr ? std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000) : kDnsTryTimeout;
    timer.expires_after(wait);
    bool ready = false;
    if (fd != ARES_SOCKET_BAD) {
      // The stream_descriptor closes what it holds when it goes, so it gets a duplicate and the
      // socket of c-ares stays open.
      asio::posix::stream_descriptor watched(executor, ::dup(fd));
      const auto kind =
          want_write ? asio::posix::stream_descriptor::wait_write : asio::posix::stream_descriptor::wait_read;
      auto which = co_await (watched.async_wait(kind, d::kNoThrow) || timer.async_wait(d::kNoThrow));
      ready = which.index() == 0 && !std::get<0>(std::get<0>(which));
    } else {
      (void)co_await timer.async_wait(d::kNoThrow);
    }
    // The waits hand back cancellation as an error value, not as an exception, so it has to be
    // asked for here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return std::nullopt;
    }
    // When the timer won, both arguments are ARES_SOCKET_BAD and c-ares handles its time-outs
    // alone: it tries again or ends the query.
    ares_process_fd(channel.channel, ready && !want_write ? fd : ARES_SOCKET_BAD,
                    ready && want_write ? fd : ARES_SOCKET_BAD);
  }

  for (const auto& text : query.texts) {
    auto bytes = dns_record_bytes(text);
    // Other TXT records may share the name, so a text that is no record is passed over without a
    // log line.
    if (!bytes) continue;
    auto record = decode_signed_record(*bytes, id);
    if (record) co_return std::move(*record);
    d::kDnsLog.warn("address record in DNS under " + name + " refused: " + record.error().message);
  }
  co_return std::nullopt;
}

}  // namespace p2p::internal
