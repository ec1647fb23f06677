// The real agent application for the workbench benches: built as the agent host builds it, on an
// empty data directory under `dir`, with its connectors kept offline; its model the demo model, or
// the OpenAI-compatible endpoint at `model_url` when one is given.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "agent/app/agent_app.hpp"
#include "agent/model/memory_key_store.hpp"
#include "app/agent_host/agent_bridge.hpp"
#include "app/agent_host/agent_runtime.hpp"
#include "base/runtime.hpp"

namespace bench_hosted_app {

inline std::shared_ptr<app::agent_host::HostedAgent> real_application(
    base::Runtime& runtime, app::agent_host::AgentRuntime& agent_runtime, const std::filesystem::path& dir,
    std::optional<std::string> model_url = std::nullopt) {
  namespace asio = boost::asio;
  app::agent_host::AgentBuildContext context{&agent_runtime,
                                             runtime.blocking_executor(),
                                             nullptr,
                                             std::make_shared<agent_test::MemoryKeyStore>(),
                                             {},
                                             {}};
  context.adjust = [](agent::app::AgentAppConfig& config) {
    config.connect = [](std::shared_ptr<agent::app::McpHub>, std::string) -> asio::awaitable<void> {
      co_return;
    };
    config.start_default_connectors = [](const base::Executor&, std::shared_ptr<agent::app::Market>) {};
  };
  app::agent_host::AgentBuildRequest request;
  request.work_dir = dir / "work";
  request.data_dir = dir / "data";
  if (model_url) request.openai = app::agent_host::OpenAiModelValues{*model_url, "sk-bench", "bench-model"};
  std::filesystem::create_directories(request.work_dir);
  auto built =
      asio::co_spawn(runtime.executor(), app::agent_host::agent_app_builder(std::move(context))(request),
                     asio::use_future)
          .get();
  if (!built) throw std::runtime_error("build: " + built.error().message);
  return *built;
}

}  // namespace bench_hosted_app
