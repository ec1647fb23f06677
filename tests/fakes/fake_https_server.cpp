/*
 * Serves canned bytes over real TLS on the loopback address and records what each client sent.
 * start() makes a throwaway CA and server certificate, loads the certificate into an SSL_CTX,
 * binds the listener, opens a wake pipe and only then launches the thread that runs serve(). That
 * loop hands each accepted socket to serve_one(), which does one handshake, reads one request
 * head, picks an answer and writes it. Test code and the serving thread share answers_, source_
 * and seen_ under server_lock. The destructor wakes the loop through the pipe and joins it before
 * closing descriptors.
 */
#include "fakes/fake_https_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <cstdio>
#include <stdexcept>

namespace fakes {

namespace fake_https_detail {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fake https server: ") + what);
}

// The public key must already be set on cert when value is "hash", since OpenSSL computes the
// subject key identifier from it. For the self-signed CA, cert and issuer are the same object.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext still belongs to this function and is freed below; -1
  // appends it after the extensions already there.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate: the caller adds the extensions and signs last, because the
// signature covers them. A null issuer makes the issuer name equal the subject, as a self-signed
// CA needs.
CertPtr make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
  CertPtr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from an hour ago, which tolerates a client clock that is slightly behind, until 30 * 24
  // * 3600 = 2592000 seconds from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  return cert;
}

}  // namespace fake_https_detail

// SSL_CTX_free accepts null, so a start() that throws before the context exists still unwinds.
struct FakeHttpsServer::Tls {
  SSL_CTX* ctx = nullptr;
  ~Tls() { SSL_CTX_free(ctx); }
};

// Content-Length counts bytes, not characters: the body {} gives 2, and so does a single two-byte
// UTF-8 letter. The reason phrase is X whatever the status.
std::string json_response(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string fake_https_pem_of(int (*write)(BIO*, void*), void* what) {
  using fake_https_detail::check;
  BIO* bio = BIO_new(BIO_s_mem());
  check(bio != nullptr && write(bio, what) == 1, "PEM");
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, so the bytes must be copied before BIO_free.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

// The CA key is dropped on return, so no further certificate can be issued under that CA. A second
// call with the same dir overwrites ca.pem, so servers that must be trusted side by side need
// separate directories.
TestCertificate make_test_certificate(const std::filesystem::path& dir,
                                      const std::string& subject_alt_names) {
  using namespace fake_https_detail;
  KeyPtr ca_key(EVP_EC_gen("P-256"));
  KeyPtr leaf_key(EVP_EC_gen("P-256"));
  check(ca_key && leaf_key, "keys");
  // A name of its own for each CA: clients find a certificate's issuer by name, so several fakes
  // trusted together (one bundle) must not share one.
  static std::atomic<unsigned> started{0};
  const std::string ca_name =
      "TILVARON test CA " + std::to_string(::getpid()) + "-" + std::to_string(started.fetch_add(1));
  CertPtr ca = make_cert(ca_key.get(), ca_name.c_str(), nullptr, 1);
  add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  check(X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0, "CA signature");
  CertPtr leaf = make_cert(leaf_key.get(), "localhost", ca.get(), 2);
  add_extension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_extension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  add_extension(leaf.get(), ca.get(), NID_subject_alt_name, subject_alt_names.c_str());
  check(X509_sign(leaf.get(), ca_key.get(), EVP_sha256()) > 0, "certificate signature");

  TestCertificate out;
  out.ca_file = dir / "ca.pem";
  FILE* file = std::fopen(out.ca_file.c_str(), "w");
  check(file != nullptr, "CA file");
  PEM_write_X509(file, ca.get());
  std::fclose(file);
  out.cert_pem = fake_https_pem_of(
      [](BIO* b, void* c) { return PEM_write_bio_X509(b, static_cast<X509*>(c)); }, leaf.get());
  out.key_pem = fake_https_pem_of(
      [](BIO* b, void* k) {
        // No cipher and no passphrase: the key is written unencrypted, so start() can read it back
        // without a prompt.
        return PEM_write_bio_PrivateKey(b, static_cast<EVP_PKEY*>(k), nullptr, nullptr, 0, nullptr, nullptr);
      },
      leaf_key.get());
  return out;
}

std::unique_ptr<FakeHttpsServer> FakeHttpsServer::start(const std::filesystem::path& dir, Options options) {
  using namespace fake_https_detail;
  // A client that hangs up early must not end the process that serves it.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<FakeHttpsServer> server(new FakeHttpsServer());

  const TestCertificate certificate = make_test_certificate(dir, options.subject_alt_names);
  server->ca_file_ = certificate.ca_file;
  BIO* cert_bio = BIO_new_mem_buf(certificate.cert_pem.data(), static_cast<int>(certificate.cert_pem.size()));
  CertPtr leaf(PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr));
  BIO_free(cert_bio);
  BIO* key_bio = BIO_new_mem_buf(certificate.key_pem.data(), static_cast<int>(certificate.key_pem.size()));
  KeyPtr leaf_key(PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr));
  BIO_free(key_bio);
  check(leaf && leaf_key, "certificate PEM");

  server->tls_ = std::make_unique<Tls>();
  server->tls_->ctx = SSL_CTX_new(TLS_server_method());
  check(server->tls_->ctx != nullptr, "context");
  // The context takes its own references to the certificate and the key, so leaf and leaf_key may
  // be released when start() returns.
  check(SSL_CTX_use_certificate(server->tls_->ctx, leaf.get()) == 1, "certificate");
  check(SSL_CTX_use_PrivateKey(server->tls_->ctx, leaf_key.get()) == 1, "key");

  server->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // sin_port stays 0, so the kernel picks a free port at bind; getsockname below reads it back for
  // port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(::bind(server->listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  check(::listen(server->listener_, 64) == 0, "listen");
  socklen_t len = sizeof addr;
  ::getsockname(server->listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  server->port_ = ntohs(addr.sin_port);
  check(::pipe2(server->wake_, O_CLOEXEC) == 0, "pipe");
  // Started last, because the thread reads tls_, listener_ and wake_ without a lock. It holds a
  // plain pointer to the server, which stays valid because the destructor joins the thread.
  server->thread_ = std::thread([s = server.get()] { s->serve(); });
  return server;
}

// Descriptors still at -1 and a thread that never started are skipped, so this also cleans up
// after a start() that threw halfway. Joining can wait for the request being served.
FakeHttpsServer::~FakeHttpsServer() {
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listener_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string FakeHttpsServer::base_url() const { return "https://localhost:" + std::to_string(port_); }

void FakeHttpsServer::answer(const std::string& path, CannedAnswer answer) {
  std::lock_guard lock(server_lock);
  answers_[path] = std::move(answer);
}

void FakeHttpsServer::answer_json(const std::string& path, int status, const std::string& body) {
  answer(path, CannedAnswer{json_response(status, body), true});
}

void FakeHttpsServer::answer_with(
    std::function<std::optional<CannedAnswer>(const std::string& path)> source) {
  std::lock_guard lock(server_lock);
  source_ = std::move(source);
}

std::vector<SeenRequest> FakeHttpsServer::requests() const {
  std::lock_guard lock(server_lock);
  return seen_;
}

void FakeHttpsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before the listener, so a stop wins over a client that is waiting to be accepted.
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // SSL_set_fd does not hand over ownership of the socket, so the loop closes it after serve_one
    // has freed the SSL object.
    serve_one(fd);
    ::close(fd);
  }
}

void FakeHttpsServer::serve_one(int fd) {
  // Five seconds for each blocking receive or send, not for the whole exchange. Without it a
  // silent client would hold up the clients behind it and the destructor's join.
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  SSL* ssl = SSL_new(tls_->ctx);
  SSL_set_fd(ssl, fd);
  // A failed handshake leaves no entry in seen_. The error queue belongs to the thread, so it is
  // cleared to keep old errors away from the next connection.
  if (SSL_accept(ssl) != 1) {
    ERR_clear_error();
    SSL_free(ssl);
    return;
  }
  SeenRequest seen;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name); name != nullptr) seen.sni = name;
  char buffer[4096];
  // Stops at the blank line that ends the head, so a request body is not waited for, though bytes
  // that came in the same read are kept. If the client stops early, the partial head is still
  // recorded.
  while (seen.bytes.find("\r\n\r\n") == std::string::npos) {
    const int n = SSL_read(ssl, buffer, sizeof buffer);
    if (n <= 0) break;
    seen.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // For "GET /a?x=1 HTTP/1.1" space is 3 and end is 10, so the path is the 6 characters from index
  // 4, "/a?x=1". A request line without two spaces gives an empty path.
  const std::size_t space = seen.bytes.find(' ');
  const std::size_t end = seen.bytes.find(' ', space + 1);
  const std::string path = space == std::string::npos || end == std::string::npos
                               ? ""
                               : seen.bytes.substr(space + 1, end - space - 1);
  CannedAnswer answer{json_response(404, R"({"error":"not found"})"), true};
  std::function<std::optional<CannedAnswer>(const std::string&)> source;
  {
    std::lock_guard lock(server_lock);
    // Recorded before the answer is written, so a test that has received its answer finds the
    // request in requests().
    seen_.push_back(seen);
    if (auto it = answers_.find(path); it != answers_.end()) {
      answer = it->second;
    } else {
      source = source_;
    }
  }
  // Called on a copy after the lock is released, so the source may itself call answer() or
  // requests() without deadlock. When it returns nullopt the 404 stands.
  if (source) {
    if (auto found = source(path)) answer = std::move(*found);
  }
  std::size_t written = 0;
  // Empty answer bytes skip the loop, and the client sees the connection end without any response.
  while (written < answer.bytes.size()) {
    const int n =
        SSL_write(ssl, answer.bytes.data() + written, static_cast<int>(answer.bytes.size() - written));
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Sends the closing alert without waiting for the client's own.
  if (answer.close_notify) SSL_shutdown(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

}  // namespace fakes
