// A fake portal on 127.0.0.1 (a free port), on src/net's server: log-in, registration, the current
// user, password change and the data-authorisation decide endpoint, under an optional path prefix.
//
// Accounts. "/api/auth/login" answers {"code":0,"data":{tokens}} for a known user name and password
// ("tok-<name>" and "ref-<name>"), else {"code":40101,"msg":"用户名或密码错误"}; "/api/auth/register"
// adds the account and answers likewise (403 when registration is closed); "/api/auth/me" answers the
// account's record for "Bearer tok-<name>", else 401; "/api/auth/change-password" answers code 0.
//
// Decisions. "/api/dataauth/v1/decide" answers {"effect": "allow"} unless the requested kind is
// denied ({"effect":"deny"}); while down it answers 503; while stalled it holds each answer until
// release() (or 10 seconds).
//
// A canned answer queued for a path replaces the next answer of that path. Every request is
// recorded; wait_requests() lets a test wait for them without sleeping.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/http_server.hpp"

namespace fakes {

class FakePortalServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // without the prefix
    net::HttpHeaders headers;
    std::string body;
  };
  struct Account {
    std::string username;
    std::string password;
    std::string record;  // the JSON user record "/api/auth/me" answers in its envelope
  };

  static constexpr std::chrono::seconds kStallLimit{10};

  FakePortalServer(boost::asio::any_io_executor executor, std::string prefix = "");
  ~FakePortalServer();

  std::string base_url() const;  // http://127.0.0.1:<port><prefix>

  void add_account(Account account);
  void set_register_open(bool open);
  // Replaces the next answer of `path` (without the prefix) by this one.
  void answer_next(const std::string& path, unsigned status, std::string body,
                   std::string content_type = "application/json");
  // Answers the next request of `path` with `status` and a Location header of `location`.
  void redirect_next(const std::string& path, unsigned status, std::string location);
  void deny_kind(const std::string& kind);
  void allow_kind(const std::string& kind);
  void set_down(bool down);
  void set_stalled(bool stalled);
  void release();  // answers every held decision

  std::vector<Request> requests() const;
  std::vector<Request> requests_to(const std::string& path) const;
  // Returns once `count` requests to `path` have arrived.
  boost::asio::awaitable<void> wait_requests(std::string path, std::size_t count);

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace fakes
