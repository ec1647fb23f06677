/*
 * Fetches one URL over blocking sockets and OpenSSL and returns the raw response bytes. The URL is
 * split first, then come the TCP connect, a fresh TLS context with its trust roots, the handshake
 * with the peer check, the request and the read loop. Each step returns its own error text and
 * ends the request. Failure texts come from OpenSSL's per-thread error queue and errno, so both
 * are cleared before the steps that are judged by them. Parsed built-in roots are the only state
 * that can outlive a request.
 */
#include "net/exact_https.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/ca_bundle.hpp"
#include "net/openssl_errors.hpp"

namespace net {

namespace exact_https_detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// In OpenSSL this list governs TLS 1.2 and below; the TLS 1.3 suites are configured separately. An
// entry with "!" is removed for good and cannot be added back by a later one.
constexpr const char* kCipherList = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using CtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using Roots = std::vector<X509Ptr>;

// Closes the socket on every way out.
class Socket {
 public:
  explicit Socket(int fd = -1) : fd_(fd) {}
  // The source is left with -1, so its destructor closes nothing.
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The previous descriptor moves into the other object and is closed when that one is destroyed.
  Socket& operator=(Socket&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Socket() {
    // Descriptor 0 is valid, so only negative values mean "no socket".
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Decimal port with an optional "+". The range is checked after each digit, so the value cannot
// overflow however long the text is: at "65536" it goes from 6553 to 65536 and is refused.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// The buffer has the size of an IPv6 address, which also holds an IPv4 one. The answer decides
// whether the certificate is matched by address or by name.
bool is_ip_literal(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

timeval timeval_of(milliseconds d) {
  // A zero timeval would switch the socket timeout off, so the shortest limit is 1 ms. Otherwise
  // 1500 ms becomes 1 s and 500000 us.
  if (d.count() < 1) d = milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

void set_timeouts(int fd, milliseconds read, milliseconds write) {
  const timeval r = timeval_of(read);
  const timeval w = timeval_of(write);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &w, sizeof w);
}

// One address within `limit`; the system's error number when it fails.
int connect_within(int fd, const addrinfo& ai, milliseconds limit) {
  // The socket is non-blocking only while it connects, so that poll can bound the wait. The old
  // flags return on success because the TLS calls later expect a blocking socket with timeouts;
  // after a failure the caller closes the socket anyway.
  const int flags = ::fcntl(fd, F_GETFL, 0);
  (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int error = 0;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return errno;
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ETIMEDOUT;
    if (ready < 0) return errno;
    // Poll also wakes for a refused connection, so the outcome has to be fetched from SO_ERROR.
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    if (error != 0) return error;
  }
  (void)::fcntl(fd, F_SETFL, flags);
  return 0;
}

// Tries the resolved addresses in the resolver's order and returns the first socket that connects.
// Each address gets the full limit, and the error reported is that of the last one tried.
base::Result<Socket> connect_tcp(const HttpsTarget& target, milliseconds per_address) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(target.port);
  if (const int rc = ::getaddrinfo(target.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    // EAI_SYSTEM means that the real reason is in errno.
    const std::string text = rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc);
    return base::fail(kConnectFailedPrefix + text, base::ErrorKind::Io);
  }
  // Frees the list on every return; the loop's pointers are valid only while it lives.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Reported if the loop has no address to try.
  int last = EADDRNOTAVAIL;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // Destroyed at the end of each round, so a failed attempt is closed before the next address is
    // tried.
    Socket socket(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (socket.fd() < 0) {
      last = errno;
      continue;
    }
    last = connect_within(socket.fd(), *ai, per_address);
    if (last == 0) return socket;
  }
  return base::fail(kConnectFailedPrefix + std::string(std::strerror(last)), base::ErrorKind::Io);
}

base::Result<Roots> parse_roots() {
  const std::string_view pem = builtin_ca_bundle();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                &BIO_free);
  // The error inspected after the loop must come from this parse and not from earlier work on the
  // thread.
  ERR_clear_error();
  Roots roots;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    // The list takes over the certificate that PEM_read_bio_X509 allocated.
    roots.emplace_back(cert);
  }
  // The end of the text shows as "no start line"; anything else is a parse failure.
  const unsigned long last = ERR_peek_last_error();
  if (last != 0 && !(ERR_GET_LIB(last) == ERR_LIB_PEM && ERR_GET_REASON(last) == PEM_R_NO_START_LINE)) {
    return base::fail(format_builtin_ca_error(take_openssl_errors()));
  }
  // A normal end leaves "no start line" in the queue; left there, it would be reported as the
  // cause of a later failure.
  ERR_clear_error();
  if (roots.empty()) return base::fail(format_builtin_ca_error({}));
  return roots;
}

// The roots parsed once for the process.
const base::Result<Roots>& kept_roots() {
  // Initialised once even when threads arrive together. The result is kept whether good or bad, so
  // a failed parse is also returned to every later caller.
  static const base::Result<Roots> roots = parse_roots();
  return roots;
}

base::Status add_roots(SSL_CTX* ctx, const Roots& roots) {
  // The store belongs to the context and takes its own reference to each certificate. The list
  // therefore keeps its certificates and can serve further contexts or be destroyed after this
  // call.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& cert : roots) {
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      // A root that is also found through the default paths is no failure.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_REASON(e) == X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        ERR_clear_error();
        continue;
      }
      return base::fail(format_builtin_ca_error(take_openssl_errors()));
    }
  }
  return {};
}

// The CA file when it exists, else the built-in roots.
base::Status load_roots(SSL_CTX* ctx, const ExactHttpsOptions& options) {
  struct stat info {};
  // Existence alone picks the file: one that exists but cannot be loaded is an error and does not
  // fall back to the built-in roots.
  if (!options.system_ca_file.empty() && ::stat(options.system_ca_file.c_str(), &info) == 0) {
    if (SSL_CTX_load_verify_locations(ctx, options.system_ca_file.c_str(), nullptr) != 1) {
      return base::fail(format_system_ca_error(take_openssl_errors()));
    }
    return {};
  }
  if (options.keep_builtin_roots) {
    const auto& roots = kept_roots();
    if (!roots) return std::unexpected(roots.error());
    return add_roots(ctx, *roots);
  }
  // This list dies on return; the store's references keep the certificates alive.
  auto roots = parse_roots();
  if (!roots) return std::unexpected(roots.error());
  return add_roots(ctx, *roots);
}

// Builds a client context whose store first gets OpenSSL's default paths and then the roots from
// load_roots. The second step adds to the first and does not replace it.
base::Result<CtxPtr> make_context(const ExactHttpsOptions& options) {
  ERR_clear_error();
  CtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return base::fail(kTlsInitPrefix + render_openssl_errors(take_openssl_errors()));
  SSL_CTX_set_options(ctx.get(), SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_cipher_list(ctx.get(), kCipherList) != 1 ||
      SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return base::fail(kTlsInitPrefix + render_openssl_errors(take_openssl_errors()));
  }
  // Makes the handshake fail when the server's certificate does not verify.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);

  if (auto loaded = load_roots(ctx.get(), options); !loaded) {
    // When tolerated, the context goes on with whatever the store already holds, and peer
    // verification stays on. The queue is emptied so that the handshake does not inherit this
    // error.
    if (!options.tolerate_root_failure) return std::unexpected(loaded.error());
    ERR_clear_error();
  }
  return ctx;
}

// The reason of a failed TLS step: the certificate's verdict, else OpenSSL's queue, else the
// system's text.
std::string ssl_failure(SSL* ssl, int rc, int saved_errno) {
  // SSL_get_error looks at the error queue, so it has to run before anything below empties it.
  const int kind = SSL_get_error(ssl, rc);
  // An expired SO_RCVTIMEO or SO_SNDTIMEO shows up as EAGAIN on a blocking socket. Errno is not
  // consulted for a protocol error, which has its reason in the queue.
  if (kind != SSL_ERROR_SSL && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) {
    ERR_clear_error();
    return "操作超时";
  }
  if (kind == SSL_ERROR_SSL) {
    const long verdict = SSL_get_verify_result(ssl);
    std::string text = render_openssl_errors(take_openssl_errors());
    // The verdict goes in front, since the queue usually says only that verification failed.
    if (verdict != X509_V_OK) text = X509_verify_cert_error_string(verdict) + (": " + text);
    return text;
  }
  ERR_clear_error();
  if (kind == SSL_ERROR_SYSCALL) {
    // A zero errno, cleared by the caller beforehand, means the connection ended without a system
    // error.
    if (saved_errno != 0) return std::strerror(saved_errno);
    return "连接意外中断";
  }
  if (kind == SSL_ERROR_ZERO_RETURN) return "连接已关闭";
  return "TLS error " + std::to_string(kind);
}

// The reason of a failed read: the short reason that OpenSSL gives ("unexpected eof while
// reading") or the system's text.
std::string read_failure(SSL* ssl, int rc, int saved_errno) {
  const int kind = SSL_get_error(ssl, rc);
  if (kind == SSL_ERROR_SSL) {
    // Peeking leaves the entry in place for the fallback, which renders the whole queue when
    // OpenSSL has no reason string.
    const unsigned long e = ERR_peek_error();
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    std::string text = reason != nullptr ? reason : render_openssl_errors(take_openssl_errors());
    ERR_clear_error();
    return text;
  }
  return ssl_failure(ssl, rc, saved_errno);
}

}  // namespace exact_https_detail

base::Result<HttpsTarget> parse_https_target(std::string_view url) {
  using namespace exact_https_detail;
  constexpr std::string_view kScheme = "https://";
  if (!url.starts_with(kScheme)) return base::fail(kNotHttpsText, base::ErrorKind::InvalidInput);
  const std::string_view rest = url.substr(kScheme.size());
  // For "host:8443/x/y" after the scheme, the slash is at 9 and the colon at 4, giving host
  // "host", port 8443 and path "/x/y". Without a slash, substr with npos takes the whole rest as
  // authority.
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  HttpsTarget target;
  target.path = slash == std::string_view::npos ? "/" : "/" + std::string(rest.substr(slash + 1));
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    // The first colon splits the authority, so "[::1]" leaves ":1]" as its port and is refused
    // here. The port is checked before the host, so its error wins when both are bad.
    auto port = parse_port(authority.substr(colon + 1));
    if (!port) return base::fail(kBadPortText, base::ErrorKind::InvalidInput);
    target.port = *port;
  }
  target.host = std::string(authority.substr(0, colon));
  if (target.host.empty()) return base::fail(kBadHostText, base::ErrorKind::InvalidInput);
  return target;
}

std::string exact_request_head(const HttpsTarget& target, std::string_view accept) {
  std::string head = "GET " + target.path + " HTTP/1.1\r\n";
  head += "Host: " + target.host;
  if (target.port != 443) head += ":" + std::to_string(target.port);
  // Closing after the response fits a reader that collects bytes until the server ends the TLS
  // stream. Identity encoding asks for a body that needs no decompression.
  head += "\r\nConnection: close\r\nAccept: ";
  head += accept;
  head += "\r\nAccept-Encoding: identity\r\n\r\n";
  return head;
}

base::Result<base::Bytes> exact_https_get(std::string_view url, const ExactHttpsOptions& options) {
  using namespace exact_https_detail;
  // Taken before the connect, so the time spent on connecting and the handshake counts against the
  // total that the read loop checks.
  const auto started = Clock::now();
  const ExactHttpsLimits& limits = options.limits;
  auto target = parse_https_target(url);
  if (!target) return std::unexpected(target.error());

  auto socket = connect_tcp(*target, limits.connect_per_address);
  if (!socket) return std::unexpected(socket.error());
  // Set before TLS starts, so that each blocking socket operation inside the handshake is bounded
  // too.
  set_timeouts(socket->fd(), limits.io_timeout, limits.io_timeout);

  auto ctx = make_context(options);
  if (!ctx) return std::unexpected(ctx.error());
  SslPtr ssl(SSL_new(ctx->get()));
  if (!ssl) return base::fail(kTlsInitPrefix + render_openssl_errors(take_openssl_errors()));
  // SSL_set_fd does not hand over ownership: the Socket still closes the descriptor, after the SSL
  // object declared later has been destroyed.
  SSL_set_fd(ssl.get(), socket->fd());
  // Server name indication carries only host names, so an address is not sent there and is matched
  // against the certificate's IP entries.
  if (is_ip_literal(target->host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), target->host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl.get(), target->host.c_str());
    // Refuses wildcards that cover only part of a label, such as "w*.name".
    SSL_set_hostflags(ssl.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl.get(), target->host.c_str());
  }
  ERR_clear_error();
  // Cleared so that ssl_failure does not report an errno left by an earlier call.
  errno = 0;
  if (const int rc = SSL_connect(ssl.get()); rc != 1) {
    return base::fail(kTlsFailedPrefix + ssl_failure(ssl.get(), rc, errno), base::ErrorKind::Io);
  }

  const std::string head = exact_request_head(*target, options.accept);
  std::size_t written = 0;
  while (written < head.size()) {
    errno = 0;
    const int rc = SSL_write(ssl.get(), head.data() + written, static_cast<int>(head.size() - written));
    if (rc <= 0)
      return base::fail(kWriteFailedPrefix + ssl_failure(ssl.get(), rc, errno), base::ErrorKind::Io);
    written += static_cast<std::size_t>(rc);
  }

  base::Bytes response;
  std::uint8_t buffer[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(limits.total - (Clock::now() - started));
    if (left.count() <= 0) {
      return base::fail(
          kReadFailedPrefix + ("整个请求超过 " + std::to_string(limits.total.count() / 1000) + " 秒"),
          base::ErrorKind::Timeout);
    }
    // The read timeout shrinks with the remaining total: with 5000 ms left and an io_timeout of
    // 20000, a silent server is given up after 5 s.
    set_timeouts(socket->fd(), std::min(limits.io_timeout, left), limits.io_timeout);
    errno = 0;
    const int rc = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (rc > 0) {
      response.insert(response.end(), buffer, buffer + rc);
      // A response of exactly the limit passes. The check follows the append, so the buffer can
      // exceed the limit by at most one read of 16384 bytes.
      if (response.size() > limits.max_response) {
        return base::fail(
            kReadFailedPrefix + ("响应超过 " + std::to_string(limits.max_response >> 20) + " MiB"),
            base::ErrorKind::Io);
      }
      continue;
    }
    // Only the server's closing alert counts as the end. A connection that just drops is an error,
    // so a cut response is not returned as whole.
    if (SSL_get_error(ssl.get(), rc) == SSL_ERROR_ZERO_RETURN) break;
    const int saved = errno;
    // Separates a read that used up the total, reported as Timeout, from one that only hit
    // io_timeout, reported as Io.
    if ((saved == EAGAIN || saved == EWOULDBLOCK) && Clock::now() - started >= limits.total) {
      return base::fail(
          kReadFailedPrefix + ("整个请求超过 " + std::to_string(limits.total.count() / 1000) + " 秒"),
          base::ErrorKind::Timeout);
    }
    return base::fail(kReadFailedPrefix + read_failure(ssl.get(), rc, saved), base::ErrorKind::Io);
  }
  // Dropped without a closing alert of our own.
  return response;
}

}  // namespace net
