// A scripted MCP server over streamable HTTP on 127.0.0.1 (a free port), on src/net's server.
//
// By default it speaks the classic generation: "server/discover" is refused with 400 and a
// JSON-RPC error (id null), "initialize" opens a session ("Mcp-Session-Id" s-1, s-2, …), tools/list
// offers "echo" (or the name set), tools/call echoes in an event stream or in JSON, notifications are accepted (202),
// the standing GET plays the queued streams in turn (405 once none is left) and DELETE ends the
// session. A request carrying an expired or unknown session id gets 404. With a required bearer
// token, every request without it is answered 401.
//
// A script takes precedence: queue answers for a method ("tools/call", or "GET" and "DELETE"); each
// is used once. A call script answers one tools/call under that call's own id, for answers that a
// client must refuse (nested past any reader's budget, bodies past its caps). Every request is
// recorded.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_server.hpp"
#include "net/http_types.hpp"

namespace fakes {

struct RecordedMcpRequest {
  std::string method;      // HTTP method
  std::string rpc_method;  // the posted message's method, when it has one
  net::HttpHeaders headers;
  std::string body;
};

class FakeMcpHttpServer {
 public:
  explicit FakeMcpHttpServer(boost::asio::any_io_executor executor);
  ~FakeMcpHttpServer();

  std::string url() const;  // http://127.0.0.1:<port>/mcp
  std::string origin() const;

  // Answers by method, used once each, before the default behaviour.
  void script(const std::string& method, net::HttpResponse response);
  // The answer to the next tools/call, made from its "id" written as JSON; after the method scripts.
  void script_call(std::function<net::HttpResponse(const std::string& id)> answer);
  // A standing-stream answer: the chunks as given, then the end of the body.
  void queue_stream(std::vector<std::string> chunks);
  // Requests with this session id get 404 from now on.
  void expire_session(const std::string& session_id);
  void require_bearer(std::string token, std::string challenge);
  // The protected-resource document served under "/.well-known/oauth-protected-resource*".
  void set_resource_metadata(std::string json);
  // A document served under this one path instead.
  void set_resource_metadata_at(std::string path, std::string json);
  // The name tools/list offers ("echo" unless set); calls of it echo the same way.
  void set_tool_name(std::string name);
  // Event-stream answers to tools/call (the default) or JSON.
  void answer_calls_as_json(bool json);

  std::vector<RecordedMcpRequest> requests() const;
  std::vector<RecordedMcpRequest> requests_of(const std::string& method) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<net::HttpServer> server_;
};

// An event-stream response of the given chunks (chunked, "Content-Type: text/event-stream").
net::HttpResponse sse_response(std::vector<std::string> chunks, unsigned status = 200);

}  // namespace fakes
