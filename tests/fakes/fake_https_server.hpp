// A stand-in for an outside HTTPS service (the account registry): OpenSSL on 127.0.0.1 (a free
// port), with a CA and a certificate for localhost and 127.0.0.1 made at start, the CA written to
// a PEM file that clients trust (SSL_CERT_FILE). Each request's path (query included) picks the
// canned bytes that are written back as they are; each request's bytes and server name (SNI) are
// kept. Requests are served one after another on a thread of the server's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

struct CannedAnswer {
  std::string bytes;
  // false: the connection ends without the TLS closing alert.
  bool close_notify = true;
};

struct SeenRequest {
  std::string bytes;  // the request head as it arrived
  std::string sni;    // the server name the client sent; empty without one
};

// A test CA (written to `dir`/ca.pem, for clients to trust) and a server certificate it
// issued for `subject_alt_names`, with the certificate's key, both as PEM.
struct TestCertificate {
  std::filesystem::path ca_file;
  std::string cert_pem;
  std::string key_pem;
};
TestCertificate make_test_certificate(const std::filesystem::path& dir,
                                      const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1");

class FakeHttpsServer {
 public:
  struct Options {
    // The names the server certificate is issued for (subjectAltName entries).
    std::string subject_alt_names = "DNS:localhost,IP:127.0.0.1";
  };

  // Makes the CA (written to `dir`/ca.pem) and the server certificate, binds and starts serving.
  static std::unique_ptr<FakeHttpsServer> start(const std::filesystem::path& dir, Options options);
  static std::unique_ptr<FakeHttpsServer> start(const std::filesystem::path& dir) {
    return start(dir, Options{});
  }
  ~FakeHttpsServer();

  std::uint16_t port() const { return port_; }
  // "https://localhost:<port>"
  std::string base_url() const;
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // The bytes written for `path`; a path without an answer gets 404 {"error":"not found"}.
  void answer(const std::string& path, CannedAnswer answer);
  // An HTTP/1.1 answer with `status`, a JSON content type and a Content-Length.
  void answer_json(const std::string& path, int status, const std::string& body);
  // Asked for every path that has no canned answer (the program form reads its answers file).
  void answer_with(std::function<std::optional<CannedAnswer>(const std::string& path)> source);

  std::vector<SeenRequest> requests() const;

  struct Tls;

 private:
  FakeHttpsServer() = default;
  void serve();
  void serve_one(int fd);

  std::unique_ptr<Tls> tls_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::filesystem::path ca_file_;
  std::thread thread_;
  mutable std::mutex server_lock;  // guards answers_, source_, seen_
  std::map<std::string, CannedAnswer> answers_;
  std::function<std::optional<CannedAnswer>(const std::string&)> source_;
  std::vector<SeenRequest> seen_;
};

// An HTTP/1.1 response with a JSON body, as answer_json writes it.
std::string json_response(int status, const std::string& body);

}  // namespace fakes
