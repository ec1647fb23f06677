// The life of the gateway processes, one vx-llm-dovureza per served model: starting a model's
// gateway, stopping it, taking back at start-up the gateways an earlier run left running, and
// starting the models marked for autostart after every unlock. Starts and stops announce
// themselves on "core://event" as {"type":"llm_model","event":"online"|"offline",...}.
//
// A gateway outlives the application: it is started detached, in its own process group, with its
// output appended to gateway.log (0600) and the upstream key only in its own environment.
//
// Everything runs on the asynchronous runtime; the registry lock is held for the housekeeping and
// the reservation of a start, for the insertion after it, and for the whole of a stop.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/llm/share_services.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::llm {

inline constexpr const char* kHomeNodeRequiredText = "请先设置 home 节点";
inline constexpr const char* kAlreadyRunningText = "该模型进程已在运行(已重新纳管)";
inline constexpr std::size_t kEarlyExitLogChars = 800;

// Starts the model's gateway; answers {localId, entityId, name, pid, logPath, bin}.
boost::asio::awaitable<base::Result<base::Json>> supervise_gateway_process(ShareServices services,
                                                                           std::string local_id);

// Stops the model's gateway: SIGTERM to its group, SIGKILL after the grace time. A model that is
// not running is no error and sends no event.
boost::asio::awaitable<base::Status> stop_gateway_process(ShareServices services, std::string local_id);

// The start-up task: takes back the gateways of an earlier run and announces each one.
boost::asio::awaitable<void> adopt_gateway_process(ShareServices services);

// After an unlock: starts, one after another, the models with autostart and a key that are not
// running; a failing start is logged and the next one goes on.
boost::asio::awaitable<void> autostart_model_gateways(ShareServices services);

// The events of the page.
base::Json gateway_online_event(const std::string& local_id, const std::string& entity_id, std::uint32_t pid);
base::Json gateway_adopted_event(const std::string& local_id, const std::string& entity_id);
base::Json gateway_offline_event(const std::string& local_id, const std::optional<std::string>& entity_id);

}  // namespace app::llm
