// The set-up of the turn tests: a data root with its session store, workspace registry, hooks
// files and event bus, an agent on a scripted model (or a client of the fake chat server), the
// turn's services, and a runner that drives one turn and everything it starts to their end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "agent/app/core/trust_store.hpp"
#include "agent/app/hooks/hooks_service.hpp"
#include "agent/app/turn/system_prompt.hpp"
#include "agent/app/turn/turn_execute.hpp"
#include "agent/app/turn/turn_plan_flags.hpp"
#include "agent/app/workspaces/workspace_registry.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/turn/turn_fixture.hpp"
#include "base/runtime.hpp"
#include "fakes/fake_chat_server.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::turn_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The prompt builder's inputs with a fixed date and nothing else: the base text and the date line.
inline SystemPromptInputs prompt_inputs() {
  SystemPromptInputs inputs;
  inputs.today = [] {
    return std::chrono::year_month_day{std::chrono::year{2026}, std::chrono::May, std::chrono::day{3}};
  };
  return inputs;
}
inline std::string session_prompt() { return build_desktop_system_prompt(prompt_inputs(), "s1"); }

// Leaves plan mode as an approved exit_plan does.
class ApprovedExitPlan final : public Tool {
 public:
  ToolSpec spec() const override { return tool_spec_new("exit_plan", "plan"); }
  asio::awaitable<ToolCallResult> call(Json, const ToolContext& ctx) override {
    leave_plan_mode(ctx.scope);
    co_return ToolOutput{Json("approved"), true};
  }
};

class Memory final : public MemoryExtractionStart {
 public:
  std::vector<std::string> calls;
  void run_memory_extraction(std::string session_id, std::optional<std::string> workspace_id,
                             std::uint64_t up_to_seq) override {
    calls.push_back(session_id + " " + workspace_id.value_or("-") + " " + std::to_string(up_to_seq));
  }
};

class TurnRig {
 public:
  TurnRig() : store(*store_open(root())), bus(io.get_executor()) {
    workspaces = *WorkspaceRegistry::load_workspaces_json(root(), std::nullopt, [](std::string_view) {});
    use_model(scripted);
    services.store = store;
    services.bus = bus;
    services.prompt = std::make_shared<const SystemPromptInputs>(prompt_inputs());
    services.hooks =
        std::make_shared<HooksService>(nullptr, user_hooks(), root() / "security" / kWorkspaceHookTrustFile);
    services.workspaces = workspaces;
    services.data_root = root();
    services.plan_flags = std::make_shared<PlanFlags>();
    services.pending_deleted = std::make_shared<PendingDeleted>();
    services.session_locks = std::make_shared<SessionLocks>();
    services.memory = memory;
    services.diagnostic = [this](std::string_view line) { diagnostics.emplace_back(line); };
  }

  fs::path root() const { return dir.path() / "agent"; }
  fs::path user_hooks() const { return root() / "config" / "hooks.json"; }
  void user_rows(const std::string& rows) const {
    test_support::write_file(user_hooks(), R"({"hooks":[)" + rows + "]}");
  }

  void use_model(std::shared_ptr<ChatModel> model) {
    ToolRegistry tools;
    tools.register_tool(std::make_shared<ApprovedExitPlan>());
    services.agent = *AgentBuilder{}.with_model(std::move(model)).with_tools(std::move(tools)).build();
  }

  void save_meta(bool plan_mode, std::optional<std::string> title = std::nullopt,
                 std::optional<std::string> title_source = std::nullopt) {
    SessionMeta meta;
    meta.id = convo.id;
    meta.title = std::move(title);
    meta.title_source = std::move(title_source);
    meta.plan_mode = plan_mode;
    ASSERT_TRUE(store->save_meta(meta));
  }
  std::optional<SessionMeta> meta() { return *store->load_meta(convo.id); }

  // Runs the turn and whatever it started; `after` runs right when the turn has answered, before
  // any background job had a chance to start.
  AppResult<SendOutcome> turn(TurnRequest request, std::function<void()> after = {}) {
    std::optional<AppResult<SendOutcome>> out;
    auto body = [&]() -> asio::awaitable<void> {
      AppResult<SendOutcome> result = co_await execute_turn(services, convo, std::move(request));
      out = std::move(result);
      if (after) after();
    };
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) { failure = e; });
    io.run();
    io.restart();
    if (failure) std::rethrow_exception(failure);
    return std::move(*out);
  }
  AppResult<SendOutcome> turn(std::string input) {
    TurnRequest request;
    request.input = std::move(input);
    return turn(std::move(request));
  }

  test_support::TempDir dir;
  asio::io_context io;
  std::shared_ptr<FileSessionStore> store;
  EventBus bus;
  std::shared_ptr<WorkspaceRegistry> workspaces;
  std::shared_ptr<turn_test::ScriptedModel> scripted = std::make_shared<turn_test::ScriptedModel>();
  std::shared_ptr<Memory> memory = std::make_shared<Memory>();
  TurnServices services;
  Conversation convo = turn_test::conversation("s1");
  std::vector<std::string> diagnostics;
};

// The fake chat server on a runtime of its own, so that a turn's loop ends when the turn does.
struct ServerRig {
  base::Runtime runtime;
  std::shared_ptr<fakes::FakeChatServer> server =
      boost::asio::co_spawn(runtime.executor(), fakes::FakeChatServer::start(), boost::asio::use_future)
          .get();
  ~ServerRig() {
    boost::asio::co_spawn(
        runtime.executor(),
        [s = server]() -> boost::asio::awaitable<void> {
          s->stop();
          co_return;
        },
        boost::asio::use_future)
        .get();
  }
};

// A client of the fake server with short stream waits, its transfers on `executor`.
inline std::shared_ptr<ChatModel> client_of(const boost::asio::any_io_executor& executor,
                                            const fakes::FakeChatServer& server) {
  ModelProviderConfig config;
  config.base_url = server.base_url();
  config.model = "fake";
  StreamTiming timing;
  timing.tick = std::chrono::milliseconds(5);
  timing.base_delay = std::chrono::milliseconds(1);
  timing.jitter_span = 1;
  return std::make_shared<OpenAiClient>(config, executor, timing);
}

inline std::string hook_row(const std::string& event, const std::string& command,
                            const std::string& matcher = "", std::optional<int> timeout_ms = std::nullopt) {
  return R"({"event":")" + event + R"(","matcher":)" + nlohmann::json(matcher).dump() +
         R"(,"type":"command","command":)" + nlohmann::json(command).dump() +
         (timeout_ms ? R"(,"timeoutMs":)" + std::to_string(*timeout_ms) : std::string()) + "}";
}

// A command that prints the hook answer carrying `context`.
inline std::string context_command(const std::string& context) {
  return "printf '%s' '" + nlohmann::json{{"hookSpecificOutput", {{"additionalContext", context}}}}.dump() +
         "'";
}

}  // namespace agent::app::turn_rig
