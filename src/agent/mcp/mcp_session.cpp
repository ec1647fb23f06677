/*
 * Starts an MCP server as a child process, shakes hands with it, and serves requests, paged
 * listings and shutdown on the resulting connection. A connect attempt builds the child, its
 * stderr reader, the notification channel and the peer, and on success passes them to
 * spawn_connection_task, which splits them between a McpConnection and a detached service task.
 * Those two share the peer, the child, the channel and an atomic closed flag. The flag has to be
 * set before the peer is cancelled, because the service task reads it once the loop ends to decide
 * whether to publish a closed notice. Requests go through mcp_request, where failures become
 * McpError.
 */
#include "agent/mcp/mcp_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "agent/mcp/stdio_child.hpp"
#include "base/async.hpp"
#include "base/background.hpp"
#include "base/log.hpp"
#include "base/process.hpp"

namespace agent::mcp {

namespace asio = boost::asio;
using base::Json;

namespace {

inline constexpr base::Logger kSessionLog{"agent::mcp"};

constexpr std::string_view kDeferredAnswer = "：服务端要求补充交互输入或转为后台任务，当前暂不支持";

bool is_string_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string();
}

// Missing members and members of another type both read as an empty string, so optional fields of
// a listing never fail an entry.
std::string text_member(const Json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A task answer or an input-required answer: the server wants what this client does not do.
bool is_deferred_answer(const Json& result) {
  if (!result.is_object()) return false;
  const auto type = result.find("resultType");
  if (type == result.end()) return false;
  // The type alone is not enough: {"resultType":"task"} without taskId or status counts as an
  // ordinary answer and is handed to the caller unchanged.
  if (*type == "task") return result.contains("taskId") && result.contains("status");
  if (*type == "input_required") return result.contains("inputRequests");
  return false;
}

// One entry of a listing from the answer's JSON form; nothing for an element without its key.
template <class Info>
std::optional<Info> entry_from_json(const Json& element);

// The template argument appears only in the return type, so callers must name it, as list_paged
// does with entry_from_json<Info>. The const e["name"] access requires the key to exist, which the
// check before it establishes.
template <>
std::optional<McpToolInfo> entry_from_json(const Json& e) {
  if (!e.is_object() || !is_string_member(e, "name")) return std::nullopt;
  McpToolInfo info{e["name"].get<std::string>(), text_member(e, "description"), Json::object()};
  if (const auto schema = e.find("inputSchema"); schema != e.end()) {
    // The schema is copied whatever its JSON kind, null or a list included; make_mcp_tool later
    // brings it into the form of an object schema.
    info.input_schema = *schema;
  } else {
    info.input_schema["type"] = "object";
  }
  return info;
}

template <>
std::optional<McpPromptInfo> entry_from_json(const Json& e) {
  if (!e.is_object() || !is_string_member(e, "name")) return std::nullopt;
  return McpPromptInfo{e["name"].get<std::string>(), text_member(e, "description")};
}

template <>
std::optional<McpResourceInfo> entry_from_json(const Json& e) {
  if (!e.is_object() || !is_string_member(e, "uri")) return std::nullopt;
  return McpResourceInfo{e["uri"].get<std::string>(), text_member(e, "name"), text_member(e, "description"),
                         text_member(e, "mimeType")};
}

// Shaped as a JSON-RPC notification, with no id, so subscribers receive it through the same
// channel as the server's own messages. An empty stderr_tail is still sent as a member.
Json closed_notice(std::string_view kind, std::string tail) {
  Json params = Json::object();
  params["kind"] = kind;
  params["stderr_tail"] = std::move(tail);
  Json value = Json::object();
  value["jsonrpc"] = "2.0";
  value["method"] = "__zel/conn_closed";
  value["params"] = std::move(params);
  return value;
}

// The connection's service task: waits for the service loop, then reports an end that nobody asked for.
asio::awaitable<void> connection_service(TaskEnd loop, std::shared_ptr<RpcPeer> peer,
                                         std::shared_ptr<std::atomic<bool>> closed,
                                         NotificationSender notifications, std::shared_ptr<StdioChild> child,
                                         McpConnection::Kind kind, TaskEndMark mark) {
  (void)co_await wait_task_end(loop, std::nullopt);
  // The loop is over, so the task gives up its share of the peer here rather than holding it while
  // the stderr tail is collected.
  peer.reset();
  // A set flag means close() or the destructor started the shutdown, and then nothing is
  // published. The tail is collected before publishing because the notice carries it; without a
  // child it stays empty.
  if (!closed->load()) {
    std::string tail;
    if (child) tail = co_await child->collect_stderr_tail();
    notifications.publish(
        closed_notice(kind == McpConnection::Kind::Stdio ? "stdio" : "http", std::move(tail)));
  }
  (void)mark;
}

}  // namespace

// The coroutine takes its parameters by value, so the service task owns its own references and can
// outlive the McpConnection. That is why peer, notifications, closed and child are copied into it
// first and moved only into the connection afterwards. The mark stays in the coroutine's frame
// until the notice is out, and its partner, the TaskEnd, is what close() waits on.
std::shared_ptr<McpSession> spawn_connection_task(const asio::any_io_executor& executor,
                                                  McpConnection::Kind kind, std::shared_ptr<RpcPeer> peer,
                                                  TaskEnd loop, NotificationSender notifications,
                                                  Duration request_timeout,
                                                  std::shared_ptr<StdioChild> child) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [mark, task] = make_task_end(executor);
  base::spawn_detached(
      executor, "mcp connection service",
      connection_service(std::move(loop), peer, closed, notifications, child, kind, std::move(mark)));
  return std::make_shared<McpConnection>(kind, std::move(peer), std::move(notifications), request_timeout,
                                         std::move(closed), std::move(task), std::move(child));
}

Duration request_timeout_for(std::optional<std::uint64_t> timeout_secs) {
  if (!timeout_secs) return kDefaultRequestTimeout;
  // Examples: 0 gives 1 s, 45 gives 45 s, and anything above 3,153,600,000 s is cut to that. The
  // cut comes before the conversion to a signed duration, where a huge unsigned count could turn
  // negative; the limit still fits 64 signed bits when counted in nanoseconds.
  const std::uint64_t secs = std::max<std::uint64_t>(*timeout_secs, 1);
  // Far beyond any configured value: a century is as good as forever.
  return std::chrono::seconds(std::min<std::uint64_t>(secs, 100ull * 365 * 24 * 3600));
}

McpConnection::McpConnection(Kind kind, std::shared_ptr<RpcPeer> peer, NotificationSender notifications,
                             Duration request_timeout, std::shared_ptr<std::atomic<bool>> closed,
                             TaskEnd service_task, std::shared_ptr<StdioChild> stdio_child)
    : kind_(kind),
      request_timeout_(request_timeout),
      peer_(std::move(peer)),
      notifications_(std::move(notifications)),
      closed_(std::move(closed)),
      service_task_(std::move(service_task)),
      stdio_child_(std::move(stdio_child)) {}

McpConnection::~McpConnection() { session_shutdown(); }

// Runs from close() and again from the destructor, so every step has to bear repetition. The flag
// is stored first: were the peer cancelled earlier, the service task could see the loop end with
// the flag still false and report a requested close as a lost connection.
void McpConnection::session_shutdown() {
  closed_->store(true);
  bool fire = false;
  {
    std::lock_guard lock(cancel_lock_);
    // The exchange lets one caller through, however many threads race here. The cancel itself
    // happens after the lock is released, so no code of the peer runs under it.
    fire = !std::exchange(cancel_fired_, true);
  }
  if (fire) peer_->cancel();
  if (stdio_child_) stdio_child_->terminate();
}

asio::awaitable<void> McpConnection::close() {
  session_shutdown();
  std::optional<TaskEnd> task;
  {
    std::lock_guard lock(task_lock_);
    // Taking the task out under the lock means one close() waits for it; a later or concurrent one
    // finds it empty and returns right after the shutdown step. The explicit reset is needed
    // because a moved-from optional still counts as engaged. The lock ends before the co_await,
    // since a coroutine may resume on another thread and a std::mutex must be unlocked by the
    // thread that locked it.
    task = std::move(service_task_);
    service_task_.reset();
  }
  if (task) (void)co_await wait_task_end(*task, Duration(kCloseWait));
}

NotificationReceiver McpConnection::subscribe_notifications() { return notifications_.subscribe(); }

std::string_view McpConnection::transport_kind() const { return kind_ == Kind::Stdio ? "stdio" : "http"; }

int McpConnection::server_pid() const { return stdio_child_ ? stdio_child_->pid() : 0; }

asio::awaitable<McpResult<Json>> McpConnection::mcp_request(std::string method, Json params) {
  auto answer = co_await peer_->request(std::move(method), std::move(params), request_timeout_);
  if (!answer) co_return std::unexpected(mcp_error_from_service(answer.error(), kind_ == Kind::Http));
  co_return std::move(*answer);
}

// Collects pages until an answer has no string nextCursor or the page limit is reached. A failed
// page fails the whole listing and drops what was gathered, while reaching the limit returns the
// entries so far. Each page gets the full request time-out, so 32 pages at 60 s may take up to
// 1,920 s.
template <class Info>
asio::awaitable<McpResult<std::vector<Info>>> McpConnection::list_paged(const char* method,
                                                                        const char* member) {
  std::vector<Info> entries;
  std::optional<std::string> cursor;
  for (std::uint32_t page = 1;; ++page) {
    // The first page is asked with null params; only later pages send an object holding the
    // cursor.
    Json params = nullptr;
    if (cursor) {
      params = Json::object();
      params["cursor"] = std::move(*cursor);
    }
    // Moving the string out leaves the optional engaged, so without this reset a last page lacking
    // nextCursor would not end the loop.
    cursor.reset();
    auto answer = co_await mcp_request(method, std::move(params));
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    // One reader serves the typed form and the raw one: a well-formed page reads the same by both.
    const Json& result = *answer;
    if (result.is_object()) {
      if (const auto list = result.find(member); list != result.end() && list->is_array()) {
        for (const auto& element : *list) {
          // A malformed element is skipped and the rest of the page is kept.
          if (auto info = entry_from_json<Info>(element)) entries.push_back(std::move(*info));
        }
      }
      if (const auto next = result.find("nextCursor"); next != result.end() && next->is_string())
        cursor = next->get<std::string>();
    }
    if (!cursor) break;
    // Checked only when another cursor was given, so a listing that ends exactly on page 32 logs
    // no warning.
    if (page >= kListPageLimit) {
      kSessionLog.warn(
          "MCP 列表翻页已达上限，其余条目未取",
          {{"server", text_member(peer_->server_info().value("serverInfo", Json::object()), "name")},
           {"method", method},
           {"pages", page}});
      break;
    }
  }
  co_return entries;
}

asio::awaitable<McpResult<std::vector<McpToolInfo>>> McpConnection::list_tools_paged() {
  co_return co_await list_paged<McpToolInfo>("tools/list", "tools");
}

asio::awaitable<McpResult<std::vector<McpPromptInfo>>> McpConnection::list_prompts_paged() {
  co_return co_await list_paged<McpPromptInfo>("prompts/list", "prompts");
}

asio::awaitable<McpResult<std::vector<McpResourceInfo>>> McpConnection::list_resources_paged() {
  co_return co_await list_paged<McpResourceInfo>("resources/list", "resources");
}

asio::awaitable<McpResult<Json>> McpConnection::call_tool(std::string name, Json arguments) {
  if (!arguments.is_null() && !arguments.is_object())
    co_return std::unexpected(McpError::protocol("工具参数须为 JSON 对象"));
  Json params = Json::object();
  params["name"] = std::move(name);
  // Null arguments leave the member out of the request altogether, unlike in get_prompt.
  if (arguments.is_object()) params["arguments"] = std::move(arguments);
  auto answer = co_await mcp_request("tools/call", std::move(params));
  // A deferred answer arrives as a successful response, so it has to be turned into an error here
  // or the caller would take it for the tool's output.
  if (answer && is_deferred_answer(*answer))
    co_return std::unexpected(McpError::protocol("工具调用" + std::string(kDeferredAnswer)));
  co_return answer;
}

asio::awaitable<McpResult<Json>> McpConnection::get_prompt(std::string name, Json arguments) {
  Json params = Json::object();
  params["name"] = std::move(name);
  // The arguments always travel, as an empty object when the prompt is asked without any: servers
  // that validate the request against the protocol's schema refuse a prompts/get without them.
  params["arguments"] = arguments.is_object() ? std::move(arguments) : Json::object();
  auto answer = co_await mcp_request("prompts/get", std::move(params));
  if (answer && is_deferred_answer(*answer))
    co_return std::unexpected(McpError::protocol("取提示词模板" + std::string(kDeferredAnswer)));
  co_return answer;
}

asio::awaitable<McpResult<Json>> McpConnection::read_resource(std::string uri) {
  Json params = Json::object();
  params["uri"] = std::move(uri);
  auto answer = co_await mcp_request("resources/read", std::move(params));
  if (answer && is_deferred_answer(*answer))
    co_return std::unexpected(McpError::protocol("读资源" + std::string(kDeferredAnswer)));
  co_return answer;
}

std::string call_result_text(const Json& result) {
  if (!result.is_object()) return {};
  const auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return {};
  std::string out;
  // A flag instead of testing whether out is empty, so that an empty first text still gets its
  // separator: "" and "a" give "\na".
  bool first = true;
  for (const auto& item : *content) {
    if (!item.is_object()) continue;
    const auto text = item.find("text");
    if (text == item.end() || text->is_null()) continue;
    if (!first) out += '\n';
    first = false;
    // A text that is no string is written as compact JSON, so the texts "a", null and 5 give
    // "a\n5". The replace handler substitutes invalid UTF-8, where the default one would throw.
    out += text->is_string() ? text->get<std::string>()
                             : text->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return out;
}

asio::awaitable<std::vector<McpPromptInfo>> list_prompts_or_empty(McpSession& session) {
  auto prompts = co_await session.list_prompts_paged();
  if (!prompts) co_return std::vector<McpPromptInfo>{};
  co_return std::move(*prompts);
}

asio::awaitable<McpResult<std::shared_ptr<McpSession>>> connect_stdio_server(
    Duration timeout, std::string command, std::vector<std::string> args,
    std::map<std::string, std::string> env, bool legacy_only, std::optional<Duration> request_timeout) {
  const auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn_stdio_child(command, args, env);
  if (!spawned) co_return std::unexpected(McpError::spawn(spawned.error().message));
  auto process = std::make_shared<base::ChildProcess>(std::move(*spawned));
  auto tail = std::make_shared<StderrTail>();
  TaskEnd reader = start_stderr_reader(executor, process, tail);
  // The record takes its share of the process before the transport is given the last local one by
  // move. It keeps the child reachable for terminate() and for the stderr tail if the handshake
  // fails.
  auto record = std::make_shared<StdioChild>(tail, process, std::move(reader));

  auto notifications = NotificationSender::make_channel(executor);
  auto peer = std::make_shared<RpcPeer>(std::make_unique<StdioLineTransport>(std::move(process)),
                                        mcp_client_info(notifications));
  TaskEnd loop = peer->start(executor);
  auto started =
      co_await base::with_timeout(peer->handshake(offered_protocol_versions(legacy_only)), timeout);
  // Two layers of result: the outer one fails on time-out or cancellation, the inner one when the
  // handshake itself failed.
  if (started && *started) {
    co_return spawn_connection_task(executor, McpConnection::Kind::Stdio, std::move(peer), std::move(loop),
                                    std::move(notifications), request_timeout.value_or(timeout),
                                    std::move(record));
  }
  // Cancellation leaves as an exception, not as a McpError, so it also passes straight through
  // connect_stdio_with_retry and no second server is started for a caller that has given up.
  if (!started && started.error() == base::cancelled_error()) {
    peer->cancel();
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  const McpError error = started ? mcp_error_from_init(started->error(), false) : McpError::timeout();
  peer->cancel();
  // The child is told to end before its tail is awaited, so that the wait is not on a server that
  // is still running. The collected text is then combined with the handshake's error.
  record->terminate();
  const std::string tail_text = co_await record->collect_stderr_tail();
  co_return std::unexpected(exited_error_with_stderr(error, tail_text));
}

asio::awaitable<McpResult<std::shared_ptr<McpSession>>> connect_stdio_with_retry(
    Duration timeout, std::string command, std::vector<std::string> args,
    std::map<std::string, std::string> env, std::optional<Duration> request_timeout) {
  // The command, arguments and environment are copied here because a second attempt needs them
  // again. That attempt starts a new process with the whole time-out of its own, and its result
  // replaces the first error, which remains only in the log.
  auto first = co_await connect_stdio_server(timeout, command, args, env, false, request_timeout);
  if (first) co_return first;
  if (!retry_with_classic_initialize(first.error())) co_return first;
  kSessionLog.warn("MCP stdio 双代握手失败（" + mcp_error_display(first.error()) +
                   "），改用传统 initialize 重连一次");
  co_return co_await connect_stdio_server(timeout, std::move(command), std::move(args), std::move(env), true,
                                          request_timeout);
}

}  // namespace agent::mcp
