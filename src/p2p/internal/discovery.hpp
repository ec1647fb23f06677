// Publishing this endpoint's signed address record and resolving other nodes' records
// through the discovery services it was bound with. Private to the p2p library.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "p2p/address_record.hpp"
#include "p2p/bind_mode.hpp"

namespace net {
class HttpClient;
}

namespace p2p::internal {

// How long one publish or resolve request may take, all in all and to connect.
inline constexpr std::chrono::milliseconds kDiscoveryRequestTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kDiscoveryConnectTimeout = std::chrono::seconds(3);
// The record is published again this often even when nothing changed, so that it never
// goes stale while the endpoint lives.
inline constexpr std::chrono::minutes kRepublishInterval = std::chrono::minutes(10);

class Discovery {
 public:
  Discovery(boost::asio::any_io_executor executor, const DiscoverySettings& settings);
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  bool publishes() const { return !publish_urls_.empty(); }
  bool resolves() const { return !resolve_urls_.empty() || !dns_origins_.empty(); }

  // PUTs `record` under `id` to every publishing service at once; each request is
  // bounded. Failures are logged and otherwise ignored (the next publish tries again).
  boost::asio::awaitable<void> publish(NodeId id, base::Bytes record);

  // Asks every resolving service (and DNS under each origin) at once and answers the first record whose size,
  // form, id and signature hold (the newest when several come together), if it is not
  // stale and not older than one accepted before.
  boost::asio::awaitable<std::optional<AddressRecord>> resolve(NodeId id);

  // Whether `record` may be used now; when it may, it becomes the newest held for its
  // node. Exposed for the resolvers of other kinds (DNS).
  bool accept_fresh(const AddressRecord& record);

 private:
  boost::asio::awaitable<bool> put_one(std::string url, base::Bytes record);
  boost::asio::awaitable<std::optional<AddressRecord>> get_one(std::string url, NodeId id);

  std::unique_ptr<net::HttpClient> http_;
  std::vector<std::string> publish_urls_;
  std::vector<std::string> resolve_urls_;
  std::vector<std::string> dns_origins_;
  std::vector<std::string> dns_servers_;

  static constexpr std::size_t kMaxHeld = 1024;
  std::mutex newest_mutex_;  // guards newest_
  std::map<NodeId, std::uint64_t> newest_;
};

// The URL under which `id`'s record is filed at the service `base_url`.
std::string record_url(std::string_view base_url, const NodeId& id);

}  // namespace p2p::internal
