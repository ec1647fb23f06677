#include "app/updater/update_report.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/updater/platform_updater.hpp"
#include "app/updater/update_state.hpp"
#include "base/async.hpp"
#include "base/log.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"

namespace app::updater {
namespace update_report_detail {

constexpr base::Logger kLog{kUpdateLogTarget};

// What the start finds in the records, read on the blocking pool.
struct StartRecords {
  std::optional<std::string> pending_from;
  std::optional<std::string> last_reported;
};

StartRecords read_start_records(const UpdaterApp& app) {
  tidy_updates_dir(app);
  StartRecords out;
  const auto pending_path = update_pending_path(app);
  if (auto text = read_text_file(pending_path)) {
    auto pending = parse_pending_update(*text);
    std::error_code ec;
    if (!pending || pending->to_version != app_version_string(app)) {
      std::filesystem::remove(pending_path, ec);
    } else {
      out.pending_from = pending->from_version;
    }
  }
  out.last_reported = read_last_reported_version(app);
  return out;
}

boost::asio::awaitable<std::string> machine_id_on_pool(const UpdaterApp& app) {
  return base::run_blocking(app.blocking, [&app] { return load_or_create_machine_id(app); });
}

boost::asio::awaitable<StartRecords> start_records_on_pool(const UpdaterApp& app) {
  return base::run_blocking(app.blocking, [&app] { return read_start_records(app); });
}

boost::asio::awaitable<void> record_accepted_on_pool(const UpdaterApp& app, bool pending,
                                                     std::string running) {
  return base::run_blocking(app.blocking, [&app, pending, running] {
    std::error_code ec;
    if (pending) std::filesystem::remove(update_pending_path(app), ec);
    write_last_reported_version(app, running);
    if (!app.executable.empty()) std::filesystem::remove(previous_executable_path(app.executable), ec);
  });
}

// Whether the environment sends the client's https requests through a proxy (curl reads these).
bool proxied() {
  for (const char* name :
       {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// The report's server found by name before the request is made: a start that cannot reach it
// (no network, or no such host) then fails as the request would, without the HTTP client and its
// TLS library, which the start would otherwise map for nothing. The failure's text, or none when
// the host is found, is an address, or is reached through a proxy (the request then finds out).
std::optional<std::string> lookup_failure(const std::string& url) {
  auto parsed = net::parse_url(url);
  if (!parsed || parsed->host_kind != net::UrlHostKind::Domain || proxied()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(parsed->host_name.c_str(), nullptr, &hints, &found);
  if (found != nullptr) ::freeaddrinfo(found);
  if (rc == 0) return std::nullopt;
  return "error sending request for url (" + url + "): Could not resolve host: " + parsed->host_name;
}

boost::asio::awaitable<std::optional<std::string>> lookup_failure_on_pool(const UpdaterApp& app,
                                                                          std::string url) {
  return base::run_blocking(app.blocking, [url = std::move(url)] { return lookup_failure(url); });
}

}  // namespace update_report_detail

std::string update_report_json(const std::string& from_version, const std::string& to_version,
                               const std::string& machine_id, const std::string& result) {
  base::Json body = base::Json::object();
  body["from_version"] = from_version;
  body["to_version"] = to_version;
  body["target"] = kTargetText;
  body["arch"] = kTargetArch;
  body["machine_id"] = machine_id;
  body["result"] = result;
  return body.dump();
}

boost::asio::awaitable<bool> post_update_report(const UpdaterApp& app, std::string from_version,
                                                std::string to_version, std::string result) {
  namespace d = update_report_detail;
  auto origin = update_server_origin(app);
  if (!origin) co_return false;
  const std::string machine_id = co_await d::machine_id_on_pool(app);
  const std::string url = *origin + "/tilvaron-updates/report";
  const std::string what = result + " " + from_version + "->" + to_version;
  if (auto failure = co_await d::lookup_failure_on_pool(app, url)) {
    d::kLog.warn("更新结果上报请求失败（" + what + "）：" + *failure);
    co_return false;
  }
  net::HttpClient client(app.executor);
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = url;
  request.body = update_report_json(from_version, to_version, machine_id, result);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReportTimeout);
  request.headers.add("Content-Type", "application/json");
  auto response = co_await client.send(std::move(request));
  if (!response) {
    d::kLog.warn("更新结果上报请求失败（" + what + "）：" + response.error().message);
    co_return false;
  }
  if (response->status < 200 || response->status > 299) {
    d::kLog.warn("更新结果上报未受理（" + what + "）");
    co_return false;
  }
  co_return true;
}

boost::asio::awaitable<void> report_update_result(const UpdaterApp& app) {
  namespace d = update_report_detail;
  const auto records = co_await d::start_records_on_pool(app);
  const std::string running = app_version_string(app);
  std::string from;
  if (records.pending_from) {
    from = *records.pending_from;
  } else if (records.last_reported) {
    if (*records.last_reported == running) co_return;
    from = *records.last_reported;
  }
  if (!co_await post_update_report(app, from, running, "success")) co_return;
  co_await d::record_accepted_on_pool(app, records.pending_from.has_value(), running);
  d::kLog.info("版本 " + running + " 安装上报已受理（from=" + from + "）");
}

}  // namespace app::updater
