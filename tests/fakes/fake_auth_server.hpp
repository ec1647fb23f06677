// A fake OAuth 2.0 authorisation server on 127.0.0.1 (a free port), on src/net's server: metadata
// under "/.well-known/oauth-authorization-server" (and "openid-configuration"), "/authorize" that
// redirects to the redirect_uri with a code and the state (or with error=access_denied when told
// to deny), and "/token" that checks the authorisation-code grant: grant type, code, client id,
// redirect URI, the S256 of the verifier and the resource, then answers with its access token.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/http_server.hpp"

namespace fakes {

class FakeAuthServer {
 public:
  explicit FakeAuthServer(boost::asio::any_io_executor executor);
  ~FakeAuthServer();

  std::string issuer() const;  // http://127.0.0.1:<port>

  void deny_next();  // the next /authorize redirects with error=access_denied
  // The same, with `description` as its error_description.
  void deny_next(std::string description);
  // The next /token request, whatever it carries, is answered with `status`, `content_type` and
  // `body`, and `headers` besides (not counted as a refusal).
  void answer_next_token(unsigned status, std::string content_type, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers = {});
  // The next /token request waits, unanswered, until release_token(); what it is then answered
  // (say, what answer_next_token() gave after it arrived) is decided on its release.
  void hold_next_token();
  // How many /token requests were held so far.
  int held_token_requests() const;
  void release_token();
  // The metadata names `url` as the token endpoint (say, a port where nothing listens).
  void name_token_endpoint(std::string url);
  // Dynamic client registration (RFC 7591): the metadata names "/register", which answers every
  // POST with `status` and `body` (a JSON text, or anything else).
  void offer_registration(unsigned status, std::string body);
  // The bodies of the /register requests, in order.
  std::vector<std::string> registration_requests() const;
  // The refresh-token grant: `refresh_token` is exchanged for `access_token` (expires in an hour,
  // no new refresh token); any other refresh token is refused with 400.
  void accept_refresh(std::string refresh_token, std::string access_token);
  // Every /token request is answered 307 to "/stolen" of this server, which would hand out a token.
  void redirect_token_requests();
  // Requests that reached "/stolen".
  int stolen_requests() const;
  std::string access_token() const { return "tok-fake-1"; }

  // The query pairs of each /authorize request, in order, and the form pairs of each /token request.
  std::vector<std::vector<std::pair<std::string, std::string>>> authorize_requests() const;
  std::vector<std::vector<std::pair<std::string, std::string>>> token_requests() const;
  // Why /token refused, one entry per refusal.
  std::vector<std::string> token_refusals() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

}  // namespace fakes
