#include "app/updater/update_check.hpp"

#include <nlohmann/json.hpp>

#include "app/updater/loopback_servers.hpp"
#include "base/json_reader.hpp"
#include "base/log.hpp"

namespace app::updater {
namespace update_check_detail {

constexpr base::Logger kLog{kUpdateLogTarget};

}  // namespace update_check_detail

boost::asio::awaitable<base::Result<std::optional<UpdateRecord>>> update_check_via_loopback(
    const UpdaterApp& app) {
  auto origin = update_server_origin(app);
  if (!origin) co_return std::optional<UpdateRecord>();
  auto proxy = start_check_proxy(app.executor, *origin);
  if (!proxy) co_return base::fail(proxy.error().message);
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(proxy->port()) +
                               "/latest.json?target={{target}}&current_version={{current_version}}";
  auto checked = co_await platform_check(app, endpoint, kCheckTimeout);
  // Stopped before the result is looked at, so that a failed check ends the proxy too.
  proxy->stop();
  if (!checked) co_return base::fail(kLoopbackCheckFailedText + checked.error().message);
  if (*checked) (*checked)->download_timeout = kDownloadTimeout;
  co_return checked;
}

std::string check_update_reply(const std::optional<UpdateRecord>& offer, bool server_set) {
  base::Json data = base::Json::object();
  data["update_available"] = offer.has_value();
  if (!server_set && !offer) data["no_server"] = true;
  if (offer) {
    data["version"] = offer->version;
    data["notes"] = offer->notes ? base::Json(*offer->notes) : base::Json(nullptr);
    // The manifest text is parsed again for this one field. An unreadable manifest, a missing
    // field, or 1 or "true" in place of a boolean all count as false.
    const auto manifest = base::parse_json_text(offer->manifest, base::decode_json_value);
    bool force = false;
    if (manifest && manifest->is_object()) {
      auto it = manifest->find("force");
      force = it != manifest->end() && it->is_boolean() && it->get<bool>();
    }
    data["force"] = force;
  }
  base::Json reply = base::Json::object();
  reply["ok"] = true;
  reply["data"] = std::move(data);
  return reply.dump();
}

boost::asio::awaitable<base::Result<std::string>> check_update(const UpdaterApp& app) {
  namespace d = update_check_detail;
  d::kLog.info("check_update invoked");
  // An empty result from the loopback check can mean no usable server or no newer version, so the
  // two are told apart here, before it runs.
  if (!update_server_origin(app)) {
    d::kLog.info("check_once skipped: no update server is set");
    co_return check_update_reply(std::nullopt, false);
  }
  auto checked = co_await update_check_via_loopback(app);
  if (!checked) {
    d::kLog.error("check_once failed: " + checked.error().message);
    co_return base::fail(checked.error().message);
  }
  d::kLog.info(std::string("check_once ok: available=") + (checked->has_value() ? "true" : "false"));
  co_return check_update_reply(*checked);
}

}  // namespace app::updater
