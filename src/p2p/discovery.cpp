/*
 * Publishes signed address records over HTTP and resolves node ids through HTTP and DNS services
 * at the same time. publish() sends one PUT per publisher and waits for all of them; resolve()
 * starts a lookup per service and stops the group at the first usable record. A service that fails
 * leaves an empty or false answer instead of an error, so the others still count. The newest
 * answer must then pass accept_fresh(), which remembers under a mutex the last timestamp accepted
 * for a node.
 */
#include "p2p/internal/discovery.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "base/log.hpp"
#include "net/http_client.hpp"
#include "p2p/internal/dns_lookup.hpp"

namespace p2p::internal {

namespace discovery_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{"quorvel_app_lib::discovery"};

// Ends a group of resolves at the first usable record: the others are cancelled, so
// that a dead service delays nothing once another one has answered.
struct FirstRecord {
  asio::cancellation_type operator()(const std::exception_ptr& failure,
                                     const std::optional<AddressRecord>& record) const {
    // An answer without a record cancels nothing, so a service that does not know the node leaves
    // the others running.
    return !failure && record ? asio::cancellation_type::all : asio::cancellation_type::none;
  }
};

// Runs every operation at once and gives their answers in the order given, each one
// empty when it failed or was cancelled. Cancelling the caller cancels them all.
template <class T, class Condition>
asio::awaitable<std::vector<T>> all_of(std::vector<asio::awaitable<T>> ops, Condition condition) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<T>>(), asio::deferred));
  std::vector<Op> deferred;
  deferred.reserve(ops.size());
  // With the deferred token co_spawn starts nothing yet; the operations begin when the group is
  // awaited, which lets the group own their cancellation.
  for (auto& op : ops) deferred.push_back(asio::co_spawn(executor, std::move(op), asio::deferred));
  auto [order, errors, values] = co_await asio::experimental::make_parallel_group(std::move(deferred))
                                     .async_wait(condition, asio::use_awaitable);
  (void)order;
  std::vector<T> out;
  // The group keeps values by position in `ops`, not by time of completion, which is why `order`
  // can be ignored.
  for (std::size_t i = 0; i < values.size(); ++i) out.push_back(errors[i] ? T{} : std::move(values[i]));
  co_return out;
}

}  // namespace discovery_detail

// Bases ending in "pkarr" and in "pkarr//" give the same URL, since trailing slashes are dropped
// before one is added.
std::string record_url(std::string_view base_url, const NodeId& id) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/" + node_id_hex(id);
}

Discovery::Discovery(boost::asio::any_io_executor executor, const DiscoverySettings& settings)
    : http_(std::make_unique<net::HttpClient>(std::move(executor))) {
  for (const auto& service : settings.services) {
    if (service.kind == DiscoveryKind::PkarrPublisher) publish_urls_.push_back(service.target);
    if (service.kind == DiscoveryKind::PkarrResolver) resolve_urls_.push_back(service.target);
    if (service.kind == DiscoveryKind::DnsLookup) dns_origins_.push_back(service.target);
  }
  dns_servers_ = settings.dns_servers;
}

// Defined here, where net::HttpClient is a complete type, as the unique_ptr needs in order to
// delete it.
Discovery::~Discovery() = default;

boost::asio::awaitable<bool> Discovery::put_one(std::string url, base::Bytes record) {
  net::HttpClientRequest request;
  request.method = "PUT";
  request.url = std::move(url);
  request.body = std::string(record.begin(), record.end());
  request.timeout = kDiscoveryRequestTimeout;
  request.connect_timeout = kDiscoveryConnectTimeout;
  request.headers.set("content-type", "application/octet-stream");
  // Kept for the log lines, because the request is moved away by the send.
  const std::string target = request.url;
  auto response = co_await http_->send(std::move(request));
  if (!response) {
    discovery_detail::kLog.warn("publishing the address record to " + target +
                                " failed: " + response.error().message);
    co_return false;
  }
  // Integer division accepts 200 to 299: 204 / 100 is 2, while 301 / 100 is 3 and counts as a
  // failure.
  if (response->status / 100 != 2) {
    discovery_detail::kLog.warn("publishing the address record to " + target + " failed: status " +
                                std::to_string(response->status));
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> Discovery::publish(NodeId id, base::Bytes record) {
  std::vector<boost::asio::awaitable<bool>> ops;
  // Each operation gets its own copy of the record, as put_one takes it by value and they all run
  // at once.
  for (const auto& base : publish_urls_) ops.push_back(put_one(record_url(base, id), record));
  co_await discovery_detail::all_of(std::move(ops), boost::asio::experimental::wait_for_all());
}

boost::asio::awaitable<std::optional<AddressRecord>> Discovery::get_one(std::string url, NodeId id) {
  // The body is read no further than a record can be long.
  auto body = std::make_shared<std::string>();
  // Body and flag are shared with the callback, so they last as long as the request that holds it.
  auto oversized = std::make_shared<bool>(false);
  net::HttpClientRequest request;
  request.url = std::move(url);
  request.timeout = kDiscoveryRequestTimeout;
  request.connect_timeout = kDiscoveryConnectTimeout;
  request.on_body = [body, oversized](std::string_view piece) {
    // A piece that would take the body past kMaxRecordSize is dropped whole. A shorter one after
    // it may still be appended, but the flag already keeps the body from being decoded.
    if (body->size() + piece.size() > kMaxRecordSize) {
      *oversized = true;
      return;
    }
    body->append(piece);
  };
  const std::string target = request.url;
  auto response = co_await http_->send(std::move(request));
  if (!response) {
    discovery_detail::kLog.info("resolving through " + target + " failed: " + response.error().message);
    co_return std::nullopt;
  }
  if (response->status != 200) co_return std::nullopt;
  if (*oversized) {
    discovery_detail::kLog.warn("address record from " + target + " refused: too large");
    co_return std::nullopt;
  }
  auto record = decode_signed_record(base::as_bytes(*body), id);
  if (!record) {
    discovery_detail::kLog.warn("address record from " + target + " refused: " + record.error().message);
    co_return std::nullopt;
  }
  co_return std::move(*record);
}

boost::asio::awaitable<std::optional<AddressRecord>> Discovery::resolve(NodeId id) {
  std::vector<boost::asio::awaitable<std::optional<AddressRecord>>> ops;
  for (const auto& base : resolve_urls_) ops.push_back(get_one(record_url(base, id), id));
  for (const auto& origin : dns_origins_) ops.push_back(dns_lookup(id, origin, dns_servers_));
  auto answers = co_await discovery_detail::all_of(std::move(ops), discovery_detail::FirstRecord{});
  std::optional<AddressRecord> newest;
  for (auto& answer : answers) {
    // Several answers can be in before the cancellation takes hold. On equal timestamps the
    // earlier one stays: 50, 70, 70 picks the second, and HTTP resolvers stand before DNS origins.
    if (answer && (!newest || answer->timestamp_us > newest->timestamp_us)) newest = std::move(answer);
  }
  if (!newest || !accept_fresh(*newest)) co_return std::nullopt;
  co_return newest;
}

// Refuses a record that is too old or older than the one last accepted for its node, and otherwise
// notes its timestamp.
bool Discovery::accept_fresh(const AddressRecord& record) {
  const std::uint64_t now = record_clock_now();
  const auto max_age = static_cast<std::uint64_t>(std::chrono::microseconds(kRecordMaxAge).count());
  // The age is added to the timestamp because now - timestamp_us would wrap for a record stamped
  // ahead of this clock. With a maximum age of 100, a record of time 50 passes at 150 and is stale
  // at 151.
  if (record.timestamp_us + max_age < now) {
    discovery_detail::kLog.warn("address record of " + node_id_hex(record.node_id) + " refused: stale");
    return false;
  }
  std::lock_guard lock(newest_mutex_);
  auto it = newest_.find(record.node_id);
  // An equal timestamp passes, so the same record can be resolved again and again.
  if (it != newest_.end() && record.timestamp_us < it->second) {
    discovery_detail::kLog.warn("address record of " + node_id_hex(record.node_id) +
                                " refused: older than one seen before");
    return false;
  }
  // A new node at the limit pushes out the entry with the smallest timestamp; a known node only
  // overwrites its own, so the map never grows past kMaxHeld.
  if (it == newest_.end() && newest_.size() >= kMaxHeld) {
    newest_.erase(std::ranges::min_element(newest_, {}, [](const auto& kv) { return kv.second; }));
  }
  newest_[record.node_id] = record.timestamp_us;
  return true;
}

}  // namespace p2p::internal
