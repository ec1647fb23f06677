// The exact-bytes HTTPS client of the account registry and the ticker's feeds: one GET over a
// fresh TCP and TLS connection, the request written byte for byte, the response read whole until
// the server's TLS closing alert. Blocking: callers run it on a blocking worker.
//
// Trust: OpenSSL's default verify paths (SSL_CERT_FILE and SSL_CERT_DIR count), then the CA file
// /etc/ssl/cert.pem when it exists, else the built-in root bundle. Errors are the registry's user
// texts ("连接注册中心失败: ..." and the rest).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace net {

inline constexpr const char* kNotHttpsText = "注册中心地址必须是 https";
inline constexpr const char* kBadPortText = "注册中心端口无效";
inline constexpr const char* kBadHostText = "注册中心地址无效";
inline constexpr const char* kConnectFailedPrefix = "连接注册中心失败: ";
inline constexpr const char* kTlsInitPrefix = "TLS 初始化失败: ";
inline constexpr const char* kTlsFailedPrefix = "注册中心 TLS 失败: ";
inline constexpr const char* kWriteFailedPrefix = "请求注册中心失败: ";
inline constexpr const char* kReadFailedPrefix = "读取注册中心响应失败: ";
inline constexpr const char* kSystemCaFile = "/etc/ssl/cert.pem";

struct ExactHttpsLimits {
  std::chrono::milliseconds connect_per_address{20000};  // one TCP connect
  std::chrono::milliseconds io_timeout{20000};           // one socket read or write
  std::chrono::milliseconds total{60000};                // the whole request
  std::size_t max_response = std::size_t{8} << 20;       // bytes of the whole response
};

struct ExactHttpsOptions {
  ExactHttpsLimits limits{};
  // The built-in roots parsed once and kept for every later request (the default), or parsed
  // anew for each request.
  bool keep_builtin_roots = true;
  // Another CA file in place of /etc/ssl/cert.pem (tests).
  std::string system_ca_file = kSystemCaFile;
  // The value of the request's Accept header.
  std::string accept = "application/json";
  // When the trust roots cannot be loaded, go on without them and let the handshake decide.
  bool tolerate_root_failure = false;
};

// The parts of an https URL: "https://" (exact), the authority up to the first "/", the path
// from there ("/" without one). The port is 443 unless given; bracketed IPv6 is not supported.
struct HttpsTarget {
  std::string host;
  std::uint16_t port = 443;
  std::string path;
};
base::Result<HttpsTarget> parse_https_target(std::string_view url);

// The request head: "GET <path> HTTP/1.1", Host (with ":<port>" unless the port is 443),
// Connection: close, Accept (application/json unless told), Accept-Encoding: identity.
std::string exact_request_head(const HttpsTarget& target, std::string_view accept = "application/json");

// The raw response bytes, or the error text of the step that failed.
base::Result<base::Bytes> exact_https_get(std::string_view url, const ExactHttpsOptions& options = {});

}  // namespace net
