// The model-sharing commands that exist so far: llm_proxy_probe, which checks a running local
// proxy by sending its provider a one-token chat request over the live connection.
#pragma once

#include <chrono>

#include "app/ipc/command_services.hpp"
#include "app/ipc/dispatcher.hpp"
#include "app/llm/share_services.hpp"
#include "app/state/app_state.hpp"

namespace app::ipc {

// The time the provider is given; the call waits 5 s longer.
inline constexpr std::chrono::seconds kProbeTimeout{30};

inline constexpr const char* kProbeHintWithGrant =
    "（提供方未在时限内响应：请确认 dovureza 在线、Home 节点一致、上游 Base URL/Key 可用）";
inline constexpr const char* kProbeHintWithoutGrant =
    "（若该模型要求 Grant，请先在代理配置中粘贴 Grant 后重试；否则检查 dovureza 是否在线）";

struct ModelServices {
  state::AppState& state;
  // Tests shorten it.
  std::chrono::steady_clock::duration probe_timeout = kProbeTimeout;
};

// {"ok": true, "latencyMs", "bytes"} or {"ok": false, "latencyMs", "error"} for a call that was
// made; the command fails with "未解锁，请先输入主口令", "代理未运行" or "尚未连接" before it.
boost::asio::awaitable<CommandResult> llm_proxy_probe(state::AppState& state, std::string provider_id,
                                                      std::chrono::steady_clock::duration timeout);

base::Status register_model_commands(Dispatcher& dispatcher, const ModelServices& services);

// --- Served models: llm_model_upsert, llm_model_set_key, llm_model_online, llm_model_offline,
// llm_model_delete, llm_model_list, llm_model_runtime and llm_model_issue_grant.

// What the served-model code is given by the application's command services.
llm::ShareServices model_share_services(const CommandServices& services);

base::Status register_model_share_commands(Dispatcher& dispatcher, const llm::ShareServices& services);

// The watcher of the vault-key slot (every opening of the vault): starts the autostart task on the
// runtime.
std::function<void()> model_autostart_hook(const llm::ShareServices& services,
                                           boost::asio::any_io_executor runtime);

}  // namespace app::ipc
