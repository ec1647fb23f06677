#include "app/agent_host/agent_bridge.hpp"

#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent/app/attachments/attachment_store.hpp"
#include "agent/app/host_app_config.hpp"
#include "agent/app/hosted_app_build.hpp"
#include "agent/app/login_link_handover.hpp"
#include "agent/app/protocol/protocol_entry.hpp"
#include "agent/app/protocol/request_router.hpp"
#include "agent/app/turn/turn_driver.hpp"
#include "agent/app/turn/turn_stream_sink.hpp"
#include "agent/model/model_config.hpp"
#include "app/agent_host/keyring_key_store.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/exception_text.hpp"
#include "base/log.hpp"
#include "base/memory_reserve.hpp"
#include "base/utf8.hpp"

namespace app::agent_host {

namespace asio = boost::asio;
namespace aa = agent::app;
namespace ap = agent::app::protocol;

namespace agent_bridge_detail {

constexpr base::Logger kLog{"quorvel_app_lib::agent_host"};

inline constexpr const char* kInvalidRequestJson = "invalid request json";

std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The window's attachment rows as the session layer takes them: an empty member is none.
aa::SessionSend session_send(local_store::Req request, std::shared_ptr<aa::TurnStreamSink> sink) {
  aa::SessionSend send;
  send.session_id = std::move(request.session_id);
  send.text = std::move(request.text);
  for (auto& image : request.images) {
    send.images.push_back(aa::IncomingImage{std::move(image.mime), present(std::move(image.data_base64)),
                                            std::move(image.path)});
  }
  for (auto& file : request.files) {
    send.files.push_back(
        aa::IncomingFile{std::move(file.name), present(std::move(file.data_base64)), std::move(file.path)});
  }
  send.stream = std::move(sink);
  send.user_send = true;
  return send;
}

// The synchronous build on a blocking worker.
struct BuildJob {
  AgentBuildContext context;
  AgentBuildRequest request;
  asio::any_io_executor runtime;

  base::Result<std::shared_ptr<aa::AgentApp>> operator()() {
    aa::HostAppInputs inputs;
    inputs.work_dir = request.work_dir;
    inputs.data_dir = request.data_dir;
    inputs.default_workspace = request.workspace_folder;
    if (request.openai) inputs.model_config = openai_provider_config(*request.openai);
    if (request.portal_login) inputs.portal_base_url = request.portal_base_url;
    inputs.runtime = runtime;
    inputs.blocking = context.blocking;
    inputs.keys = context.keys;
    if (context.keyring) inputs.seal_keys = std::make_shared<KeyringSealKeys>(context.keyring);
    inputs.desktop = context.desktop;
    aa::AgentAppConfig config = aa::host_app_config(std::move(inputs));
    if (context.adjust) context.adjust(config);
    auto app = aa::build_hosted_agent_app(std::move(config));
    if (!app) return base::fail(aa::app_error_display(app.error()));
    return std::move(*app);
  }
};

asio::awaitable<base::Result<std::shared_ptr<HostedAgent>>> build(AgentBuildContext context,
                                                                  AgentBuildRequest request) {
  auto runtime = context.runtime->executor();
  if (!runtime) co_return base::fail(std::move(runtime.error()));
  AgentRuntime* agent_runtime = context.runtime;
  const asio::any_io_executor blocking = context.blocking;
  BuildJob job{std::move(context), std::move(request), *runtime};
  std::optional<base::Result<std::shared_ptr<aa::AgentApp>>> built;
  std::string failure;
  try {
    built.emplace(co_await base::run_blocking(blocking, std::move(job)));
  } catch (const std::exception& e) {
    failure = base::exception_text(e);
  }
  if (!built) co_return base::fail(std::move(failure));
  if (!*built) co_return base::fail(std::move(built->error()));
  co_return host_agent_app(std::move(**built), *agent_runtime);
}

// The application stays alive in these frames until the reply is in.
asio::awaitable<std::string> dispatch_request(std::shared_ptr<aa::AgentApp> app, std::string request) {
  std::string reply = co_await ap::dispatch_protocol_request(*app, std::move(request));
  co_return reply;
}

asio::awaitable<std::string> dispatch_decoded(std::shared_ptr<aa::AgentApp> app, ap::AppRequest request) {
  std::string reply = co_await ap::dispatch_decoded_request(*app, std::move(request));
  co_return reply;
}

asio::awaitable<base::Result<std::string>> hand_over_text(std::shared_ptr<aa::AgentApp> app,
                                                          AgentRuntime& runtime, std::string text) {
  std::move_only_function<asio::awaitable<std::string>()> body = [app = std::move(app),
                                                                  text = std::move(text)]() mutable {
    return dispatch_request(std::move(app), std::move(text));
  };
  base::Result<std::string> reply = co_await run_on_agent_runtime<std::string>(runtime, std::move(body));
  co_return reply;
}

asio::awaitable<base::Result<std::string>> dispatch_text(std::shared_ptr<aa::AgentApp> app,
                                                         AgentRuntime& runtime, std::string text) {
  if (text.size() > kRequestDecodedInPlaceLimit) {
    base::Result<std::string> reply = co_await hand_over_text(std::move(app), runtime, std::move(text));
    co_return reply;
  }
  // A runtime that could not be made, or has stopped, fails every request, wherever it would run.
  auto usable = runtime.executor();
  if (!usable) co_return base::fail(std::move(usable.error()));
  std::string failure;
  try {
    base::JsonResult<ap::AppRequest> request = ap::parse_app_request(text);
    if (!request) co_return ap::decode_failure_reply(request.error());
    if (ap::command_wait(request->command()) == ap::CommandWait::Runtime) {
      std::move_only_function<asio::awaitable<std::string>()> body =
          [app, request = std::move(*request)]() mutable {
            return dispatch_decoded(app, std::move(request));
          };
      base::Result<std::string> reply = co_await run_on_agent_runtime<std::string>(runtime, std::move(body));
      co_return reply;
    }
    std::string reply = co_await ap::dispatch_decoded_request(*app, std::move(*request));
    co_return reply;
  } catch (const std::exception& e) {
    failure = base::exception_text(e);
  }
  // A reading that ran out of memory spent the reserve; it is set aside again once answered.
  base::rearm_memory_reserve();
  co_return base::fail(std::move(failure));
}

asio::awaitable<bool> shut_down(std::shared_ptr<aa::AgentApp> app) {
  co_await app->shutdown();
  co_return true;
}

class AgentAppHost final : public HostedAgent {
 public:
  AgentAppHost(std::shared_ptr<aa::AgentApp> app, AgentRuntime& runtime)
      : app_(std::move(app)), runtime_(runtime) {}

  asio::awaitable<base::Result<std::string>> dispatch(std::string request) override {
    return dispatch_text(app_, runtime_, std::move(request));
  }

  asio::awaitable<base::Result<base::Status>> send(local_store::Req request,
                                                   aa::StreamChannel channel) override {
    return run_on_agent_runtime<base::Status>(
        runtime_, [app = app_, request = std::move(request), channel = std::move(channel)]() mutable {
          return handle_host_send(app, std::move(channel), std::move(request));
        });
  }

  void start_stream_send(base::JsonResult<local_store::Req> request, aa::StreamChannel channel) override {
    auto runtime = runtime_.executor();
    // Without a runtime the channel goes with this call, and the stream ends without a value.
    if (!runtime) return;
    base::spawn_detached(*runtime, "host stream request",
                         handle_host_stream_request(app_, std::move(channel), std::move(request)));
  }

  aa::BusReceiver subscribe() override { return app_->bus.subscribe(); }

  aa::UploadStaging begin_upload(std::string_view extension) override {
    return aa::UploadStaging(app_->data_root, std::string(extension));
  }

  aa::AppResult<aa::AttachmentFile> read_attachment(std::string_view session_id,
                                                    std::string_view path) override {
    return aa::read_attachment(app_->session_methods, session_id, path);
  }

  bool deliver_login_link(const std::string& link) override {
    return aa::deliver_app_login_callback(*app_, link);
  }

  asio::awaitable<void> shutdown() override {
    // Named before the wait: g++ 12 frees a converted temporary in a co_await expression twice.
    std::move_only_function<asio::awaitable<bool>()> body = [app = app_]() { return shut_down(app); };
    base::Result<bool> done = co_await run_on_agent_runtime<bool>(runtime_, std::move(body));
    (void)done;
  }

 private:
  const std::shared_ptr<aa::AgentApp> app_;
  AgentRuntime& runtime_;
};

// A stream message with the plan mode a send left, when it reached one.
base::Json with_plan_mode(base::Json message, const aa::SendOutcome& outcome) {
  if (outcome.plan_mode) message["plan_mode"] = *outcome.plan_mode;
  return message;
}

}  // namespace agent_bridge_detail

std::optional<agent::ModelProviderConfig> openai_provider_config(const OpenAiModelValues& values) {
  const std::string_view key = base::trim_unicode_space(values.api_key);
  std::string_view base_url = base::trim_unicode_space(values.base_url);
  if (key.empty() && base_url.empty()) return std::nullopt;
  if (base_url.empty()) base_url = agent::kLegacyDefaultBaseUrl;
  while (base_url.size() > 1 && base_url.back() == '/') base_url.remove_suffix(1);
  agent::ModelProviderConfig config;
  config.api_key = std::string(key);
  config.base_url = std::string(base_url);
  config.model = values.name.value_or(
      agent::first_env_value({"ZEL_AGENT_MODEL", "ZEL_AI_MODEL"}).value_or("deepseek-chat"));
  return config;
}

HostedAgentBuilder agent_app_builder(AgentBuildContext context) {
  return [context](AgentBuildRequest request) {
    return agent_bridge_detail::build(context, std::move(request));
  };
}

asio::awaitable<base::Status> handle_host_send(std::shared_ptr<aa::AgentApp> app, aa::StreamChannel channel,
                                               local_store::Req request) {
  auto sink = std::make_shared<aa::TurnStreamSink>(channel, std::nullopt);
  aa::SessionSend send = agent_bridge_detail::session_send(std::move(request), sink);
  // A turn that throws still ends its stream, with the cause the user reads for it.
  std::optional<aa::AppResult<aa::SendOutcome>> ran;
  std::exception_ptr thrown;
  try {
    ran.emplace(co_await aa::run_session_turn(app->driver, std::move(send)));
  } catch (const std::exception& e) {
    agent_bridge_detail::kLog.error(std::string("send failed with an exception: ") + e.what());
    thrown = std::current_exception();
  } catch (...) {
    agent_bridge_detail::kLog.error("send failed with an exception");
    thrown = std::current_exception();
  }
  if (!ran)
    ran.emplace(std::unexpected(
        aa::AppError{aa::AppErrorKind::Agent, std::string(ap::escaped_failure_text(thrown))}));
  aa::AppResult<aa::SendOutcome>& outcome = *ran;
  if (!outcome) {
    std::string text = aa::app_error_display(outcome.error());
    channel.push(base::Json{{"kind", "stream_error"}, {"message", text}});
    co_return base::fail(std::move(text));
  }
  // A command that needs no model turn answers in words of its own ("已进入计划模式…", what a
  // compaction did): they travel on the stream, before its end, as the page has nothing else to
  // show them from.
  // Both carry the session's plan mode as the send left it, for the page's plan box.
  if (!sink->turn_started() && outcome->final_text && !outcome->final_text->empty())
    channel.push(agent_bridge_detail::with_plan_mode(
        base::Json{{"kind", "command_reply"}, {"text", *outcome->final_text}}, *outcome));
  channel.push(agent_bridge_detail::with_plan_mode(base::Json{{"kind", "stream_done"}}, *outcome));
  co_return base::Status{};
}

asio::awaitable<void> handle_host_stream_request(std::shared_ptr<aa::AgentApp> app, aa::StreamChannel channel,
                                                 base::JsonResult<local_store::Req> request) {
  if (!request) {
    channel.push(base::Json{{"kind", "stream_error"}, {"message", agent_bridge_detail::kInvalidRequestJson}});
    co_return;
  }
  base::Status sent = co_await handle_host_send(std::move(app), std::move(channel), std::move(*request));
  (void)sent;  // the outcome is in the closing value
}

std::shared_ptr<HostedAgent> host_agent_app(std::shared_ptr<aa::AgentApp> app, AgentRuntime& runtime) {
  return std::make_shared<agent_bridge_detail::AgentAppHost>(std::move(app), runtime);
}

}  // namespace app::agent_host
