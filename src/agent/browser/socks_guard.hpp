// A SOCKS5 proxy on 127.0.0.1 for one browser call, the page's own requests included: CONNECT
// only, no authentication. Each requested name is resolved here and the connection refused when
// the network guard refuses it (NetGuard::resolve_checked: metadata addresses in every mode, in
// strict mode internal ones and local names too); otherwise
// it goes to the very address that was checked, so a second lookup (DNS rebinding) cannot move it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/web/net_guard.hpp"
#include "base/result.hpp"

namespace agent {

class SocksGuard {
 public:
  // Listens on 127.0.0.1 at a port of the system's choosing and serves until stopped.
  static base::Result<std::shared_ptr<SocksGuard>> start(boost::asio::any_io_executor executor,
                                                         NetGuard guard);
  ~SocksGuard();

  std::uint16_t port() const;
  // Closes the listener and every relayed connection.
  void stop();

  struct Impl;
  explicit SocksGuard(std::shared_ptr<Impl> impl);

 private:
  std::shared_ptr<Impl> impl_;
};

// Stops the guard when the call that started it ends (finished or dropped).
struct SocksGuardLease {
  std::shared_ptr<SocksGuard> guard;
  SocksGuardLease() = default;
  explicit SocksGuardLease(std::shared_ptr<SocksGuard> g) : guard(std::move(g)) {}
  SocksGuardLease(SocksGuardLease&&) = default;
  SocksGuardLease& operator=(SocksGuardLease&&) = default;
  ~SocksGuardLease() {
    if (guard) guard->stop();
  }
};

// The SOCKS guard of one browser call, in every mode (the guard's mode decides what it refuses;
// the metadata addresses are refused in each), with the flags that route the browser through it
// appended to `extra`.
boost::asio::awaitable<base::Result<SocksGuardLease>> browser_route(const NetGuard& guard,
                                                                    std::vector<std::string>& extra);

}  // namespace agent
