#include "app/updater/update_install.hpp"

#include <memory>

#include <nlohmann/json.hpp>

#include "app/updater/loopback_servers.hpp"
#include "app/updater/platform_updater.hpp"
#include "app/updater/update_check.hpp"
#include "app/updater/update_state.hpp"
#include "base/async.hpp"
#include "base/json_reader.hpp"

namespace app::updater {
namespace update_install_detail {

boost::asio::awaitable<base::Status> write_pending_on_pool(const UpdaterApp& app, PendingUpdate pending) {
  return base::run_blocking(app.blocking, [&app, pending] { return write_pending_update(app, pending); });
}

}  // namespace update_install_detail

std::string rewrite_manifest(const std::string& manifest, std::uint16_t port) {
  auto parsed = base::parse_json_text(manifest, base::decode_json_value);
  if (!parsed) return manifest;
  base::Json& json = *parsed;
  if (json.is_object()) {
    auto platforms = json.find("platforms");
    if (platforms != json.end() && platforms->is_object()) {
      for (auto& [target, entry] : platforms->items()) {
        if (!entry.is_object()) continue;
        auto url = entry.find("url");
        if (url != entry.end() && url->is_string())
          *url = "http://127.0.0.1:" + std::to_string(port) + "/artifact";
      }
    }
  }
  return json.dump();
}

boost::asio::awaitable<base::Status> update_install_via_loopback(const UpdaterApp& app,
                                                                 std::filesystem::path package,
                                                                 std::string manifest,
                                                                 std::string from_version,
                                                                 std::string to_version) {
  auto server = start_package_server(app.executor, app.blocking, package, [manifest](std::uint16_t port) {
    return rewrite_manifest(manifest, port);
  });
  if (!server) co_return base::fail(server.error().message);
  // A failed write does not stop the installation: the next start then reports nothing for it.
  // Named: g++ 12 destroys a temporary aggregate in an awaited call twice.
  const PendingUpdate pending{from_version, to_version};
  (void)co_await update_install_detail::write_pending_on_pool(app, pending);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(server->port()) + "/latest.json";
  auto checked = co_await platform_check(app, endpoint, kInstallRequestTimeout);
  if (!checked) {
    server->stop();
    co_return base::fail(kLoopbackCheckFailedText + checked.error().message);
  }
  if (!*checked) {
    server->stop();
    co_return base::fail(kLoopbackNoUpdateText);
  }
  UpdateRecord record = std::move(**checked);
  record.download_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kInstallRequestTimeout);
  auto received = std::make_shared<std::uint64_t>(0);
  PieceCallback on_piece = [&app, received](std::size_t length, std::optional<std::uint64_t> total) {
    *received += length;
    if (!app.emit) return;
    base::Json payload = base::Json::object();
    payload["received"] = *received;
    payload["total"] = total ? base::Json(*total) : base::Json(nullptr);
    app.emit("update_progress", payload);
  };
  auto installed = co_await platform_download_and_install(app, std::move(record), std::move(on_piece));
  server->stop();
  if (!installed) co_return base::fail(installed.error().message);
  if (app.emit) app.emit("update_installed", base::Json::object());
  if (app.restart) app.restart();
  co_return base::Status{};
}

}  // namespace app::updater
