// A SOCKS5 proxy on 127.0.0.1 for one browser call in strict mode: CONNECT only, no
// authentication. Each requested name is resolved here and the connection refused when the
// network guard judges any of its addresses internal or metadata (or the name local); otherwise
// it goes to the very address that was checked, so a second lookup (DNS rebinding) cannot move it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <memory>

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

}  // namespace agent
