// The two loopback servers an update puts between this platform's updater and the update server:
// the check proxy forwards "/latest.json" requests to the update server's "/tilvaron-updates"
// path; the package server answers "/latest.json" with a prepared manifest and "/artifact" with
// the cached package. Both listen on 127.0.0.1 (a port the system picks), answer one request at
// a time, and close a connection that does not send a whole request head within a few seconds.
// The check proxy reads at most kManifestBodyLimit bytes of the update server's answer: a longer
// one, like a failed request, is answered 502 "upstream error: " and the reason.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"

namespace net {
class HttpServer;
}

namespace app::updater {

inline constexpr const char* kLoopbackBindFailedText = "本机回环端口绑定失败（已重试 3 次）";
inline constexpr const char* kPackageServerFailureText = "回环流请求处理失败：";
inline constexpr const char* kCheckProxyFailureText = "check 回环代理请求失败：";
// How long a connection may take to send its request head.
inline constexpr std::chrono::seconds kLoopbackHeadLimit{5};
// The check proxy's limit on its request to the update server.
inline constexpr std::chrono::seconds kUpstreamTimeout{10};

// A running loopback server; stop() (or going away) ends it and closes its listener.
class LoopbackServer {
 public:
  LoopbackServer() = default;
  LoopbackServer(std::shared_ptr<net::HttpServer> server, std::uint16_t port);
  LoopbackServer(LoopbackServer&&) noexcept = default;
  LoopbackServer& operator=(LoopbackServer&&) noexcept;
  ~LoopbackServer();

  std::uint16_t port() const { return port_; }
  void stop();

 private:
  std::shared_ptr<net::HttpServer> server_;
  std::uint16_t port_ = 0;
};

base::Result<LoopbackServer> start_check_proxy(boost::asio::any_io_executor executor, std::string origin);

// `manifest_for_port` makes the manifest text once the port is known, before the port is handed out.
base::Result<LoopbackServer> start_package_server(
    boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking,
    std::filesystem::path package, std::function<std::string(std::uint16_t port)> manifest_for_port);

}  // namespace app::updater
