#include "app/agent_host/host_bindings.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_queue.hpp"
#include "base/background.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"

namespace app::agent_host {

namespace asio = boost::asio;

namespace host_bindings_detail {

using ipc::CommandArgs;
using ipc::CommandResult;

CommandResult status_answer(base::Result<base::Json> status) {
  if (!status) return base::fail(std::move(status.error()));
  return std::move(*status);
}

asio::awaitable<CommandResult> zel_start_body(WorkbenchHost* host) {
  base::Result<base::Json> status = co_await host->start();
  co_return status_answer(std::move(status));
}

asio::awaitable<CommandResult> zel_restart_body(WorkbenchHost* host) {
  base::Result<base::Json> status = co_await host->restart();
  co_return status_answer(std::move(status));
}

asio::awaitable<CommandResult> zel_status_body(WorkbenchHost* host) {
  base::Json status = co_await host->status();
  co_return status;
}

asio::awaitable<CommandResult> zel_cfg_get_body(DataDirFn data_dir) {
  co_return base::json::to_value(load_workbench_config(data_dir));
}

asio::awaitable<CommandResult> zel_cfg_set_body(DataDirFn data_dir, CommandArgs args) {
  auto config = decode_workbench_config_value(args.json("cfg"));
  if (!config) {
    co_return base::fail(ipc::argument_error_text("cfg", args.command(), config.error().display()),
                         base::ErrorKind::InvalidInput);
  }
  base::Status saved = save_workbench_config(data_dir, *config);
  if (!saved) co_return base::fail(std::move(saved.error()));
  co_return base::Json(nullptr);
}

asio::awaitable<CommandResult> agent_body(WorkbenchHost* host, CommandArgs args) {
  base::Result<WorkbenchHandle> running = co_await host->handle();
  if (!running) co_return base::fail(std::move(running.error()));
  std::string payload = args.text("payload");
  if (running->shim && is_shimmed_request(payload)) co_return base::Json(shim_reply_text());
  base::Result<std::string> reply = co_await running->app->dispatch(std::move(payload));
  if (reply) co_return base::Json(std::move(*reply));
  base::Json failure = base::Json::object();
  failure["ok"] = false;
  failure["error"] = kTaskFailedText + reply.error().message;
  co_return base::Json(base::write_json_value(failure));
}

// The optional list argument `key` as records of T; the argument error text when one does not fit.
template <class T>
base::Result<std::vector<T>> attachment_rows(const CommandArgs& args, std::string_view key) {
  const base::Json& rows = args.json(key);
  std::vector<T> out;
  if (rows.is_null()) return out;
  if (!rows.is_array()) {
    return base::fail(
        ipc::argument_error_text(key, args.command(),
                                 "invalid type: " + base::json::found_text(rows) + ", expected a sequence"),
        base::ErrorKind::InvalidInput);
  }
  for (const base::Json& row : rows) {
    auto decoded = base::json::decode_value<T>(row);
    if (!decoded) {
      return base::fail(ipc::argument_error_text(key, args.command(), decoded.error().display()),
                        base::ErrorKind::InvalidInput);
    }
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Emits each stream value under `channel` until every sender is gone; `finished` goes with it.
asio::awaitable<void> forward_request_events(EmitFn emit, std::string channel,
                                             base::QueueReceiver<base::Json> values,
                                             base::QueueSender<bool> finished) {
  const bool valid = is_event_name(channel);
  for (;;) {
    std::optional<base::Json> value = co_await values.next();
    if (!value) break;
    if (valid && emit) emit(channel, *value);
  }
  finished.release();
}

asio::awaitable<CommandResult> send_stream_body(WorkbenchHost* host, EmitFn emit, CommandArgs args) {
  local_store::Req request;
  request.session_id = args.text("sessionId");
  request.text = args.text("text");
  auto images = attachment_rows<local_store::IncomingImage>(args, "images");
  if (!images) co_return base::fail(std::move(images.error()));
  auto files = attachment_rows<local_store::IncomingFile>(args, "files");
  if (!files) co_return base::fail(std::move(files.error()));
  request.images = std::move(*images);
  request.files = std::move(*files);

  base::Result<WorkbenchHandle> running = co_await host->handle();
  if (!running) co_return base::fail(std::move(running.error()));

  auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = base::make_queue<base::Json>(executor);
  auto [finished, forwarder_end] = base::make_queue<bool>(executor);
  base::spawn_detached(executor, "request events forward",
                       forward_request_events(std::move(emit), args.text("channel"), std::move(receiver),
                                              std::move(finished)));
  base::Result<base::Status> sent = co_await running->app->send(std::move(request), std::move(sender));
  if (!sent) co_return base::fail(kTaskFailedText + sent.error().message);
  std::optional<bool> ended = co_await forwarder_end.next();
  (void)ended;
  if (!*sent) co_return base::fail(std::move(sent->error()));
  co_return base::Json(nullptr);
}

}  // namespace host_bindings_detail

std::string shim_reply_text() {
  return R"({"ok":true,"data":{"user":{"user_id":"local","username":"local","nickname":"Tilvaron",)"
         R"("roles":[],"must_change_password":false}}})";
}

bool is_shimmed_request(std::string_view payload) {
  auto parsed = base::parse_json_text(payload, &base::decode_json_value);
  if (!parsed || !parsed->is_object()) return false;
  auto cmd = parsed->find("cmd");
  if (cmd == parsed->end() || !cmd->is_string()) return false;
  static constexpr std::array<std::string_view, 5> kSignIn{"login", "logout", "auth_user", "auth_token",
                                                           "current_user"};
  const std::string& name = cmd->get_ref<const std::string&>();
  for (std::string_view known : kSignIn) {
    if (name == known) return true;
  }
  return false;
}

bool is_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool fits = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '/' || c == ':' || c == '_';
    if (!fits) return false;
  }
  return true;
}

base::Status register_agent_host_commands(ipc::Dispatcher& dispatcher, const HostCommandServices& services) {
  namespace d = host_bindings_detail;
  WorkbenchHost* host = &services.host;
  const DataDirFn data_dir = services.data_dir;
  const EmitFn emit = services.emit;
  const std::pair<const char*, ipc::AsyncBody> bodies[] = {
      {"zel_start", [host](ipc::CommandArgs) { return d::zel_start_body(host); }},
      {"zel_status", [host](ipc::CommandArgs) { return d::zel_status_body(host); }},
      {"zel_restart", [host](ipc::CommandArgs) { return d::zel_restart_body(host); }},
      {"zel_cfg_get", [data_dir](ipc::CommandArgs) { return d::zel_cfg_get_body(data_dir); }},
      {"zel_cfg_set",
       [data_dir](ipc::CommandArgs args) { return d::zel_cfg_set_body(data_dir, std::move(args)); }},
      {"agent", [host](ipc::CommandArgs args) { return d::agent_body(host, std::move(args)); }},
      {"send_stream",
       [host, emit](ipc::CommandArgs args) { return d::send_stream_body(host, emit, std::move(args)); }},
  };
  for (const auto& [name, body] : bodies) {
    if (auto done = dispatcher.register_async(name, body); !done) return done;
  }
  return {};
}

}  // namespace app::agent_host
