/*
 * Plays an MCP server whose replies tests can script, and records each request that reaches its
 * handlers. The constructor routes /mcp and the protected-resource paths to handle(), which calls
 * respond() under the State mutex. respond() records first, then tries the metadata documents, the
 * bearer check, the method scripts, the session check and the HTTP method in that order, and
 * leaves ordinary POSTs to answer_post(). The order matters: an earlier stage hides the later
 * ones. Setters change the same State under the same mutex, so they take effect from the next
 * request.
 */
#include "fakes/fake_mcp_http_server.hpp"

#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace fakes {

namespace asio = boost::asio;
using Json = nlohmann::json;

struct FakeMcpHttpServer::State {
  mutable std::mutex lock;
  std::vector<RecordedMcpRequest> requests;
  std::map<std::string, std::deque<net::HttpResponse>> scripts;
  std::deque<std::function<net::HttpResponse(const std::string&)>> call_scripts;
  std::deque<std::vector<std::string>> streams;
  std::set<std::string> live_sessions;
  // Kept apart from live_sessions: an id put here stays refused even though it is still listed as
  // live.
  std::set<std::string> expired;
  int next_session = 0;
  std::optional<std::string> bearer;
  std::string challenge;
  std::optional<std::string> resource_metadata;
  std::map<std::string, std::string> resource_metadata_at;  // by exact path, before the one above
  bool calls_as_json = false;
  std::string tool_name = "echo";
};

namespace fake_mcp_http_detail {

using State = FakeMcpHttpServer::State;

// Body source for event streams: each call gives one chunk, and nullopt marks the end. The queue
// is shared, so copies of a response drain the same chunks and one that has been played has none
// left.
struct Chunks {
  std::shared_ptr<std::deque<std::string>> left;
  asio::awaitable<std::optional<std::string>> operator()() const {
    if (left->empty()) co_return std::nullopt;
    std::string chunk = std::move(left->front());
    left->pop_front();
    co_return chunk;
  }
};

Json result_of(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

net::HttpResponse json_response(const Json& message, const std::optional<std::string>& session) {
  auto response = net::HttpResponse::json(200, message.dump());
  if (session) response.headers.set("Mcp-Session-Id", *session);
  return response;
}

// Called with the State lock held and with message already known to be an object.
net::HttpResponse answer_post(State& s, const net::HttpRequest& request, const Json& message,
                              const std::optional<std::string>& session) {
  const std::string method = message.value("method", "");
  const bool is_request = message.contains("id") && message.contains("method");
  if (method == "server/discover") {
    return net::HttpResponse::json(
        400,
        R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"Bad Request: No valid session ID provided"},"id":null})");
  }
  if (method == "initialize") {
    // The counter only grows, so an id ended by DELETE or expired is never handed out again.
    const std::string id = "s-" + std::to_string(++s.next_session);
    s.live_sessions.insert(id);
    Json result{{"protocolVersion", "2025-11-25"},
                {"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", "fake-mcp-http"}, {"version", "1.0.0"}}}};
    return json_response(result_of(message["id"], std::move(result)), id);
  }
  // respond() has already turned away unknown ids with 404, so what arrives here is a message with
  // no session id at all.
  if (!session || !s.live_sessions.contains(*session)) return net::HttpResponse::text(400, "no session");
  // Without both an id and a method the message is a notification or a reply, which gets no
  // JSON-RPC answer.
  if (!is_request) return net::HttpResponse::empty(202);
  if (method == "tools/list") {
    Json tool{{"name", s.tool_name},
              {"description", "Echoes back the input"},
              {"inputSchema",
               Json{{"type", "object"}, {"properties", Json{{"message", Json{{"type", "string"}}}}}}}};
    return json_response(result_of(message["id"], Json{{"tools", Json::array({tool})}}), std::nullopt);
  }
  // Taken off the queue before it runs, so each script serves one call. It runs under the State
  // lock, so it must not call back into the fake: the mutex is not recursive and would deadlock.
  if (method == "tools/call" && !s.call_scripts.empty()) {
    auto answer = std::move(s.call_scripts.front());
    s.call_scripts.pop_front();
    // The id is passed as JSON text, 7 for a number and "a" with its quotes for a string, so a
    // script can paste it straight into a raw body.
    return answer(message["id"].dump());
  }
  if (method == "tools/call") {
    const std::string text = "Echo: " + message["params"]["arguments"].value("message", "");
    Json answer =
        result_of(message["id"], Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}});
    if (s.calls_as_json) return json_response(answer, std::nullopt);
    // dump() without indentation writes no line breaks, so the whole message fits on one data
    // line; the blank line ends the event.
    return sse_response({"id: c1\ndata: " + answer.dump() + "\n\n"});
  }
  (void)request;
  return json_response(Json{{"jsonrpc", "2.0"},
                            {"id", message["id"]},
                            {"error", Json{{"code", -32601}, {"message", "Method not found"}}}},
                       std::nullopt);
}

// A plain function rather than a coroutine, so the lock cannot be held across a suspension.
net::HttpResponse respond(const std::shared_ptr<State>& state, const net::HttpRequest& request) {
  std::lock_guard held(state->lock);
  State& s = *state;
  RecordedMcpRequest record{request.method, {}, request.headers, request.body};
  Json message;
  if (request.method == "POST") {
    // With exceptions off, bad JSON becomes a discarded value. is_object() is then false, and the
    // request gets the 400 near the end unless an earlier stage answers it.
    message = Json::parse(request.body, nullptr, false);
    if (message.is_object() && message.contains("method") && message["method"].is_string())
      record.rpc_method = message["method"].get<std::string>();
  }
  // Recorded before any check, so refused requests show up in requests() as well. It is copied
  // because rpc_method is still needed for the script key.
  s.requests.push_back(record);

  // Comes before the bearer check, so a client without a token can still read the metadata that
  // tells it how to get one.
  if (request.path.starts_with("/.well-known/oauth-protected-resource")) {
    if (auto at = s.resource_metadata_at.find(request.path); at != s.resource_metadata_at.end())
      return net::HttpResponse::json(200, at->second);
    if (!s.resource_metadata) return net::HttpResponse::text(404, "Not Found");
    return net::HttpResponse::json(200, *s.resource_metadata);
  }
  if (s.bearer) {
    const auto auth = request.headers.find("authorization");
    if (!auth || *auth != "Bearer " + *s.bearer) {
      auto response = net::HttpResponse::text(401, "unauthorized");
      response.headers.set("WWW-Authenticate", s.challenge);
      return response;
    }
  }
  // A POST is matched by its JSON-RPC method, the others by HTTP method. A scripted "initialize"
  // therefore opens no session by itself, since answer_post() is not reached.
  const std::string key = request.method == "POST" ? record.rpc_method : request.method;
  if (auto it = s.scripts.find(key); it != s.scripts.end() && !it->second.empty()) {
    net::HttpResponse response = std::move(it->second.front());
    it->second.pop_front();
    return response;
  }
  std::optional<std::string> session;
  // The session id is optional at this point: a GET or DELETE without one is still served, while a
  // POST other than "initialize" or "server/discover" is refused in answer_post().
  if (const auto value = request.headers.find("mcp-session-id")) session = std::string(*value);
  if (session && (s.expired.contains(*session) || !s.live_sessions.contains(*session)))
    return net::HttpResponse::text(404, "session not found");
  if (request.method == "GET") {
    if (s.streams.empty()) return net::HttpResponse::empty(405);
    auto chunks = std::move(s.streams.front());
    s.streams.pop_front();
    return sse_response(std::move(chunks));
  }
  if (request.method == "DELETE") {
    if (session) s.live_sessions.erase(*session);
    return net::HttpResponse::empty(200);
  }
  if (!message.is_object()) return net::HttpResponse::text(400, "bad JSON");
  return answer_post(s, request, message, session);
}

// Takes both arguments by value, so the coroutine frame keeps State and the request alive after
// the route lambda has returned.
asio::awaitable<net::HttpResponse> handle(std::shared_ptr<State> state, net::HttpRequest request) {
  co_return respond(state, request);
}

asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

}  // namespace fake_mcp_http_detail

// Chunk boundaries are kept as given, so a test can split one event across several chunks.
net::HttpResponse sse_response(std::vector<std::string> chunks, unsigned status) {
  net::HttpResponse response;
  response.status = status;
  response.headers.set("Content-Type", "text/event-stream");
  response.headers.set("Cache-Control", "no-cache");
  auto left = std::make_shared<std::deque<std::string>>(chunks.begin(), chunks.end());
  response.pieces = fake_mcp_http_detail::Chunks{std::move(left)};
  return response;
}

FakeMcpHttpServer::FakeMcpHttpServer(asio::any_io_executor executor) : state_(std::make_shared<State>()) {
  namespace d = fake_mcp_http_detail;
  // The handlers capture this copy instead of the object, so a request still in flight never
  // reaches a destroyed FakeMcpHttpServer.
  auto state = state_;
  net::Router router;
  for (const char* method : {"POST", "GET", "DELETE"}) {
    router.add(method, "/mcp",
               [state](net::HttpRequest request) { return d::handle(state, std::move(request)); });
  }
  router.add("GET", "/.well-known/oauth-protected-resource*",
             [state](net::HttpRequest request) { return d::handle(state, std::move(request)); });
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router));
  if (!server) throw std::runtime_error("fake MCP HTTP server: " + server.error().message);
  server_ = std::move(*server);
  asio::co_spawn(executor, d::serve(server_), asio::detached);
}

// server_ is never null here, because a failed bind throws from the constructor and the destructor
// then does not run.
FakeMcpHttpServer::~FakeMcpHttpServer() { server_->abort(); }

std::string FakeMcpHttpServer::origin() const { return "http://" + server_->address().text(); }
std::string FakeMcpHttpServer::url() const { return origin() + "/mcp"; }

// Answers for one method are used in the order they were queued; once they run out, the default
// behaviour returns.
void FakeMcpHttpServer::script(const std::string& method, net::HttpResponse response) {
  std::lock_guard held(state_->lock);
  state_->scripts[method].push_back(std::move(response));
}

void FakeMcpHttpServer::script_call(std::function<net::HttpResponse(const std::string& id)> answer) {
  std::lock_guard held(state_->lock);
  state_->call_scripts.push_back(std::move(answer));
}

void FakeMcpHttpServer::queue_stream(std::vector<std::string> chunks) {
  std::lock_guard held(state_->lock);
  state_->streams.push_back(std::move(chunks));
}

void FakeMcpHttpServer::expire_session(const std::string& session_id) {
  std::lock_guard held(state_->lock);
  state_->expired.insert(session_id);
}

// The header must match exactly: token t1 needs "Bearer t1". A request that fails gets the
// challenge as its WWW-Authenticate value.
void FakeMcpHttpServer::require_bearer(std::string token, std::string challenge) {
  std::lock_guard held(state_->lock);
  state_->bearer = std::move(token);
  state_->challenge = std::move(challenge);
}

void FakeMcpHttpServer::set_resource_metadata(std::string json) {
  std::lock_guard held(state_->lock);
  state_->resource_metadata = std::move(json);
}

void FakeMcpHttpServer::set_resource_metadata_at(std::string path, std::string json) {
  std::lock_guard held(state_->lock);
  state_->resource_metadata_at[std::move(path)] = std::move(json);
}

void FakeMcpHttpServer::set_tool_name(std::string name) {
  std::lock_guard held(state_->lock);
  state_->tool_name = std::move(name);
}

void FakeMcpHttpServer::answer_calls_as_json(bool json) {
  std::lock_guard held(state_->lock);
  state_->calls_as_json = json;
}

std::vector<RecordedMcpRequest> FakeMcpHttpServer::requests() const {
  std::lock_guard held(state_->lock);
  return state_->requests;
}

// Filters on the HTTP method, so "POST" matches and "tools/call" finds nothing. requests() returns
// a copy, so moving entries out of it leaves the recorded list intact.
std::vector<RecordedMcpRequest> FakeMcpHttpServer::requests_of(const std::string& method) const {
  std::vector<RecordedMcpRequest> out;
  for (auto& r : requests())
    if (r.method == method) out.push_back(std::move(r));
  return out;
}

}  // namespace fakes
