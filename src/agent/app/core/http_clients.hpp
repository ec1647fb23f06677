// The agent application's three HTTP clients: the application client (portal log-in, identity,
// data-authorisation), the market client and the upload client. Each application owns one set,
// bound to its runtime: a client is built by its first caller (others asking at the same time
// wait for it) and every later caller gets the same client, its connection pool with it. A client
// that cannot be built ends the asking operation with an error and its slot stays empty, so the
// next use tries again.
//
// The set ends with its application (`end`, from the application's shutdown): the clients are let
// go while their runtime still runs, and nothing builds a new one afterwards. So an application
// built after another (a workbench restart, a second application in one process) never reaches a
// client whose runtime has gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace agent::app {

inline constexpr std::string_view kAppUserAgent = "zel-agent-app/0.1";
inline constexpr std::string_view kMarketUserAgent = "zel-agent-market/0.1";
inline constexpr std::chrono::seconds kAppRequestTimeout{30};
inline constexpr std::chrono::seconds kMarketRequestTimeout{20};
inline constexpr std::chrono::seconds kUploadRequestTimeout{120};
inline constexpr std::chrono::seconds kClientConnectTimeout{5};
inline constexpr long kAppMaxRedirects = 10;
// The failure of a client asked for once its application has ended.
inline constexpr std::string_view kClientsEndedText = "应用已关闭，无法发起网络请求";

// The settings of each client.
net::HttpClientOptions app_http_client_options();
net::HttpClientOptions market_http_client_options();
net::HttpClientOptions upload_http_client_options();

class AgentHttpClients {
 public:
  // `runtime` is the application's runtime; every client runs there.
  explicit AgentHttpClients(boost::asio::any_io_executor runtime);
  AgentHttpClients(const AgentHttpClients&) = delete;
  AgentHttpClients& operator=(const AgentHttpClients&) = delete;

  base::Result<std::shared_ptr<net::HttpClient>> shared_http_client();
  base::Result<std::shared_ptr<net::HttpClient>> market_http_client();
  base::Result<std::shared_ptr<net::HttpClient>> upload_http_client();

  // Lets the clients go (transfers still running on them end as cancelled once no caller holds
  // them) and refuses every later request for one with kClientsEndedText. Idempotent.
  void end();

 private:
  struct Slot {
    std::shared_ptr<net::HttpClient> client;
    net::HttpClientOptions options;
    std::string_view build_step;  // names the failure of a build
  };

  base::Result<std::shared_ptr<net::HttpClient>> client_from(Slot& slot);

  const boost::asio::any_io_executor runtime_;
  std::mutex clients_lock_;  // "http clients lock": the slots and `ended_`, held while one is built
  Slot app_;
  Slot market_;
  Slot upload_;
  bool ended_ = false;
};

}  // namespace agent::app
