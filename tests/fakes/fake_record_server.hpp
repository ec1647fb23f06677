// A signed-record discovery service on 127.0.0.1 (a free port): PUT <base>/<node id hex>
// files a record, GET <base>/<node id hex> answers it (404 when there is none). Like a
// careless or hostile service it stores whatever it is given: the checks are the
// resolver's. Tests read, replace and count what it holds.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.hpp"

namespace net {
class HttpServer;
}

namespace fakes {

class FakeRecordServer {
 public:
  static boost::asio::awaitable<std::shared_ptr<FakeRecordServer>> start();
  ~FakeRecordServer();

  // "http://127.0.0.1:<port>/pkarr"
  std::string base_url() const;
  std::optional<base::Bytes> record(const std::string& id_hex) const;
  void set_record(const std::string& id_hex, base::Bytes record);
  // Requests of any kind served so far.
  std::size_t request_count() const;
  // Returns once a record for `id_hex` has been filed `times` times in all.
  boost::asio::awaitable<base::Bytes> wait_for_record(std::string id_hex, std::size_t times = 1);
  void stop();

  struct State;

 private:
  std::shared_ptr<net::HttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace fakes
