// The update check through the loopback check proxy, and the check command's reply.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "app/updater/platform_updater.hpp"
#include "app/updater/update_basics.hpp"
#include "base/result.hpp"

namespace app::updater {

inline constexpr const char* kLoopbackCheckFailedText = "回环 check 失败：";
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kDownloadTimeout{120};

// An offer (its download time-out set to 120 seconds), nothing, or a failure text. Without a
// usable updater endpoint: nothing, and no socket is opened.
boost::asio::awaitable<base::Result<std::optional<UpdateRecord>>> update_check_via_loopback(
    const UpdaterApp& app);

// {"ok":true,"data":{"update_available":false}} or the offer's version, notes and force. With no
// update server set, "no_server": true beside "update_available": false, so that the page does not
// claim the running version to be the latest.
std::string check_update_reply(const std::optional<UpdateRecord>& offer, bool server_set = true);

// The check command's body: logs, checks and answers the reply text or the check's error text.
boost::asio::awaitable<base::Result<std::string>> check_update(const UpdaterApp& app);

}  // namespace app::updater
