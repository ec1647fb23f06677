#include "app/updater/update_run.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <cctype>

#include <nlohmann/json.hpp>

#include "app/updater/update_check.hpp"
#include "app/updater/update_download.hpp"
#include "app/updater/update_install.hpp"
#include "app/updater/update_report.hpp"
#include "app/updater/update_state.hpp"
#include "base/async.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"
#include "net/http_client.hpp"

namespace app::updater {
namespace update_run_detail {

namespace asio = boost::asio;

constexpr base::Logger kLog{kUpdateLogTarget};

std::atomic<bool> INSTALLING{false};

// The URL as a parser writes it back: scheme and host in lower case.
std::optional<std::string> normalised_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  std::string scheme(url.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  url.set_scheme(scheme);
  if (url.host_type() == boost::urls::host_type::name) {
    std::string host(url.encoded_host());
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    url.set_encoded_host(host);
  }
  return std::string(url.buffer());
}

void note_failure(int attempt, std::string error, std::string code, std::string& last_error,
                  std::string& result_code) {
  last_error = std::move(error);
  result_code = std::move(code);
  kLog.warn("更新第 " + std::to_string(attempt) + "/" + std::to_string(kUpdateAttempts) + " 轮失败：" +
            last_error);
}

asio::awaitable<void> clear_cache_on_pool(const UpdaterApp& app, PackageDescriptor package) {
  return base::run_blocking(app.blocking, [&app, package] { clear_package_cache(app, package); });
}

struct ClearOnExit {
  ~ClearOnExit() { INSTALLING.store(false); }
};

}  // namespace update_run_detail

namespace urd = update_run_detail;

std::optional<std::uint64_t> manifest_package_size(std::string_view manifest, std::string_view download_url) {
  const auto json = base::parse_json_text(manifest, base::decode_json_value);
  if (!json || !json->is_object()) return std::nullopt;
  auto platforms = json->find("platforms");
  if (platforms == json->end() || !platforms->is_object()) return std::nullopt;
  const auto wanted = urd::normalised_url(download_url);
  const std::string wanted_text = wanted ? *wanted : std::string(download_url);
  for (const auto& [target, entry] : platforms->items()) {
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    if (url == entry.end() || !url->is_string()) continue;
    auto normal = urd::normalised_url(url->get<std::string>());
    if (!normal || *normal != wanted_text) continue;
    auto size = entry.find("size");
    if (size != entry.end() && size->is_number_unsigned()) return size->get<std::uint64_t>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::string install_failure_code(std::string_view text) {
  const bool verify = text.find("signature") != std::string_view::npos ||
                      text.find("minisign") != std::string_view::npos ||
                      text.find("公钥") != std::string_view::npos;
  return verify ? "failed_verify" : "failed_install";
}

boost::asio::awaitable<base::Result<UpdateRunEnd>> run_update_flow(const UpdaterApp& app) {
  if (urd::INSTALLING.exchange(true)) co_return base::fail(kUpdateBusyText);
  urd::ClearOnExit clear;
  net::HttpClient client(app.executor);
  const DownloadClient download_client{
      client, std::chrono::duration_cast<std::chrono::milliseconds>(kDownloadTimeout)};
  const std::string running = app_version_string(app);
  std::string target_version;
  std::string last_error;
  std::string result_code = "failed_download";
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);

  for (int attempt = 1; attempt <= kUpdateAttempts; ++attempt) {
    const std::size_t delay_index = static_cast<std::size_t>(attempt - 2);
    if (attempt > 1 && delay_index < app.timings.retry_delays.size()) {
      timer.expires_after(app.timings.retry_delays[delay_index]);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    auto checked = co_await update_check_via_loopback(app);
    if (!checked) {
      urd::note_failure(attempt, "检查更新失败：" + checked.error().message, "failed_download", last_error,
                        result_code);
      continue;
    }
    if (!*checked) {
      if (app.emit) app.emit("update_withdrawn", base::Json::object());
      co_return UpdateRunEnd::Withdrawn;
    }
    const UpdateRecord& offer = **checked;
    target_version = offer.version;
    PackageDescriptor package{manifest_package_size(offer.manifest, offer.download_url), offer.version,
                              offer.download_url};
    auto downloaded =
        co_await update_download_package(app, download_client, package, static_cast<std::uint32_t>(attempt));
    if (!downloaded) {
      // The download's refusal for want of disk space: another attempt would meet the same disk.
      if (downloaded.error().kind == base::ErrorKind::DiskFull) co_return base::fail(downloaded.error());
      urd::note_failure(attempt, "下载失败：" + downloaded.error().message, "failed_download", last_error,
                        result_code);
      continue;
    }
    auto installed =
        co_await update_install_via_loopback(app, *downloaded, offer.manifest, running, target_version);
    if (installed) co_return UpdateRunEnd::Restarting;
    const std::string code = install_failure_code(installed.error().message);
    if (code == "failed_verify") co_await urd::clear_cache_on_pool(app, package);
    urd::note_failure(attempt, "安装失败：" + installed.error().message, code, last_error, result_code);
  }
  if (!target_version.empty()) (void)co_await post_update_report(app, running, target_version, result_code);
  co_return base::fail(last_error);
}

}  // namespace app::updater
