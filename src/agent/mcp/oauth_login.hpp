// The OAuth authorisation-code sign-in with PKCE for MCP servers: the state and PKCE pair, the
// authorisation URL, the loopback listener that receives the browser's redirect, the code exchange
// and the reading of token answers. The connector hub supplies the pending-login table, the token
// store, the reconnection and the place where failures are shown, through OAuthLoginHost.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/mcp_error.hpp"
#include "agent/mcp/token_store.hpp"
#include "base/result.hpp"
#include "net/http_client.hpp"

namespace agent::mcp {

struct PkcePair {
  std::string code_verifier;
  std::string code_challenge;
};

// 43 characters of unpadded base64url each; the challenge is S256 of the verifier.
PkcePair pkce_pair_new();

std::string oauth_authorize_url(const AuthServerMeta& meta, std::string_view client_id,
                                std::string_view redirect_uri, std::string_view state,
                                const std::vector<std::string>& scopes, std::string_view code_challenge);

struct PendingOAuthLogin {
  std::string state;
  std::string code_verifier;
  std::string client_id;
  std::string redirect_uri;
  std::string token_endpoint;
  std::optional<std::string> resource;
  std::string server_url;  // the connector's URL, which the log-in's token is bound to
  std::string issuer;      // the authorisation server that issues the token
  bool operator==(const PendingOAuthLogin&) const = default;
};

// Binds the token a log-in was given to what it was issued by and for: the log-in's client id,
// resource binding (login_token_binding), issuer and token endpoint.
void bind_login_token(StoredToken& token, const PendingOAuthLogin& login);

// What a log-in's token is bound to (`StoredToken::resource`): the resource indicator sent, else
// the connector's URL; none when neither is known.
std::optional<std::string> login_token_binding(const PendingOAuthLogin& login);

// The started log-ins by connector name, behind "auth lock". A newer log-in replaces the entry; a
// log-in task takes out only an entry that still carries its own state. A connector that is removed
// or pointed elsewhere withdraws its log-ins: none of them stores a token or speaks on its row.
class PendingLoginTable {
 public:
  void insert(const std::string& connector, PendingOAuthLogin login);
  std::optional<PendingOAuthLogin> take_if_state(const std::string& connector, std::string_view state);
  // Whether the connector's entry is still the log-in of `state`.
  bool is_current(const std::string& connector, std::string_view state) const;
  std::optional<PendingOAuthLogin> find(const std::string& connector) const;
  // Whether the log-in of `state` is the connector's last one started (pending or taken out).
  bool is_latest(const std::string& connector, std::string_view state) const;
  // Withdraws every log-in of the connector, pending or in its code exchange.
  void withdraw(const std::string& connector);
  // How often the connector's log-ins were withdrawn: a log-in task reads it before it takes its
  // entry out, and stores its token only when it is unchanged after the exchange.
  std::uint64_t withdrawals(const std::string& connector) const;

 private:
  mutable std::mutex auth_lock_;
  std::map<std::string, PendingOAuthLogin> logins_;
  std::map<std::string, std::string> latest_;  // the state of each connector's last log-in
  std::map<std::string, std::uint64_t> withdrawals_;
};

// What a log-in task needs of the connector hub.
class OAuthLoginHost {
 public:
  virtual ~OAuthLoginHost() = default;
  virtual PendingLoginTable& pending_logins() = 0;
  virtual std::expected<void, std::string> put_token(const std::string& connector, StoredToken token) = 0;
  // Reconnects the connector with its new token; its result is not looked at.
  virtual boost::asio::awaitable<void> reconnect(std::string connector) = 0;
  // A log-in that ended without a token: the deadline, a refused authorisation, a failed accept or
  // a failed exchange.
  virtual void report_failure(const std::string& connector, const McpError& error) = 0;
};

struct OAuthLoginTiming {
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(300);
  std::chrono::steady_clock::duration request_limit = std::chrono::seconds(5);  // one callback connection
  std::chrono::milliseconds exchange_timeout{15000};
  std::chrono::milliseconds poll{200};  // how soon a replaced log-in notices
};

inline constexpr std::size_t kCallbackRequestLimit = 8192;

// A listener on 127.0.0.1 with a port the system picks.
base::Result<boost::asio::ip::tcp::acceptor> start_loopback_redirect(
    const boost::asio::any_io_executor& executor);

// "http://127.0.0.1:<port>/callback"
std::string loopback_redirect_uri(std::uint16_t port);

// The task of one loopback log-in: waits for the browser's redirect, exchanges the code, stores the
// token and reconnects. `own_state` is the state of the log-in it serves: a callback with another
// state (or none) is answered, logged and ignored, and an "error" ends the log-in only with it.
boost::asio::awaitable<void> complete_oauth_login(std::string connector, std::string own_state,
                                                  std::shared_ptr<OAuthLoginHost> host,
                                                  boost::asio::ip::tcp::acceptor listener,
                                                  OAuthLoginTiming timing = {});

// The token request of a log-in: a form POST of the code with the log-in's client, redirect URI,
// verifier and resource to its token endpoint within `timeout`, read by parse_token_response. A
// request that cannot be sent is the HTTP error with the transport's text.
boost::asio::awaitable<std::expected<StoredToken, McpError>> exchange_authorization_code(
    PendingOAuthLogin login, std::string code, std::chrono::milliseconds timeout);

// Makes state and PKCE pair, records the pending log-in (replacing an older one of the connector,
// whose wait then ends), starts complete_oauth_login and gives the authorisation URL.
std::string start_oauth_login(const boost::asio::any_io_executor& executor,
                              std::shared_ptr<OAuthLoginHost> host, const std::string& connector,
                              std::string client_id, std::string redirect_uri, const AuthServerMeta& meta,
                              const std::vector<std::string>& scopes, boost::asio::ip::tcp::acceptor listener,
                              OAuthLoginTiming timing = {});

// The parameters of a callback's request line: code, state and the error text.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};
// Nothing for a request line without a target, or a target that is no URL.
std::optional<CallbackParams> parse_callback_request_line(std::string_view line);

// Whole seconds since the Unix epoch (the fraction dropped); 0 for a clock set before 1970.
std::int64_t unix_now_secs();
std::int64_t unix_secs_at(std::chrono::system_clock::time_point when);

// A token endpoint's answer as a token (client_id empty).
std::expected<StoredToken, McpError> parse_token_response(unsigned status, std::string_view body,
                                                          std::int64_t now_secs);

// quarantine_bad_file under the name the token store's loader uses.
inline void quarantine_token_file(const std::filesystem::path& path, std::string_view reason) {
  (void)quarantine_bad_file(path, reason);
}

inline constexpr const char* kLoginSuccessPage =
    "<html><body><h3>授权完成</h3>请回到 TILVARON "
    "继续，本页将自动关闭。<script>setTimeout(()=>window.close(),800)"
    "</script></body></html>";
// The log-in was withdrawn while the browser came back (its connector removed or pointed
// elsewhere, or a newer log-in started): no token was kept.
inline constexpr const char* kLoginWithdrawnPage =
    "<html><body><h3>授权未保存</h3>这次登录已撤回：连接器在授权期间被移除或更改，或已重新发起登录；"
    "本次登录未保留，可回到 TILVARON 重新发起。</body></html>";
// The code could not be exchanged for a token, or the token could not be stored.
inline constexpr const char* kLoginNotStoredPage =
    "<html><body><h3>授权未完成</h3>未能取得或保存登录令牌，本次登录未保留，"
    "可回到 TILVARON 查看原因并重新发起。</body></html>";
inline constexpr const char* kLoginFailurePage =
    "<html><body><h3>授权未完成</h3>你取消了授权，可回到 TILVARON "
    "重新发起。<script>setTimeout(()=>window.close(),"
    "1200)</script></body></html>";

}  // namespace agent::mcp
