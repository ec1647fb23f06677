// A scripted OpenAI-compatible chat server on 127.0.0.1 (a free port), written straight on a
// socket so that a script controls every byte of an answer.
//
// Each request (any method and path) takes the next scripted answer, in the order they were
// queued; with none queued it gets the default: for a body with "stream": true an event stream
// (chunked) of one chunk per scripted piece, a finishing chunk and "data: [DONE]", otherwise a
// whole chat completion of the pieces joined; a piece that is exactly kModelPiece stands for the
// request's "model". Default answers keep the connection; a scripted one closes it after its last
// step. Every request is recorded.
//
//   server->answer(fakes::ScriptedAnswer()
//                      .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}))
//                      .bytes("data: {...}\n").pause(300ms).bytes("data: [DONE]\n"));
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fakes {

// A default answer's piece that is replaced by the model the request names.
inline constexpr std::string_view kModelPiece = "{model}";

// The steps of one answer, run in order on the connection.
class ScriptedAnswer {
 public:
  struct Step {
    enum class Kind { Bytes, Pause, Hang };
    Kind kind = Kind::Bytes;
    std::string bytes;
    std::chrono::milliseconds pause{0};
  };

  ScriptedAnswer& bytes(std::string text);
  ScriptedAnswer& pause(std::chrono::milliseconds duration);
  // Says nothing more and keeps the connection until the client leaves or the server stops.
  ScriptedAnswer& hang();

  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

enum class BodyFraming {
  Chunked,  // Transfer-Encoding: chunked; write pieces with http_chunk, end with kLastChunk
  Close,    // the body ends when the connection closes
  None      // the head as given, nothing added
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "HTTP/1.1 <status> <reason>", the headers, the framing's header, and the empty line.
std::string http_head(unsigned status, const HeaderList& headers = {},
                      BodyFraming framing = BodyFraming::Close);
// One chunk of a chunked body.
std::string http_chunk(std::string_view piece);
inline constexpr std::string_view kLastChunk = "0\r\n\r\n";
// The head of a streamed (chunked event-stream) answer and one text event per piece: a stream
// that has begun. Followed by hang(), a stream that stalls until the client leaves.
ScriptedAnswer stream_start(const std::vector<std::string>& pieces);
// A streamed answer that asks for one call of the tool `name` with the JSON text `arguments` under
// the call id `id`, and ends.
ScriptedAnswer stream_tool_call(std::string_view id, std::string_view name, std::string_view arguments);
// The same call as a whole (not streamed) chat completion.
ScriptedAnswer whole_tool_call(std::string_view id, std::string_view name, std::string_view arguments);

// One call of an answer that asks for several; an empty id is left out, as servers that give none do.
struct AskedCall {
  std::string id;
  std::string name;
  std::string arguments;
};
// The name the sub-agent tests give it.
using ScriptedCall = AskedCall;
enum class CallIndex : bool { Given, LeftOut };
// A streamed answer asking for the calls in order, each whole in a fragment of its own, with its
// "index" or (CallIndex::LeftOut) without one, as some servers send them.
ScriptedAnswer stream_tool_calls(const std::vector<AskedCall>& calls, CallIndex index = CallIndex::Given);
// The same calls as a whole chat completion.
ScriptedAnswer whole_tool_calls(const std::vector<AskedCall>& calls);
// A whole answer with a Content-Length body.
std::string http_whole(unsigned status, std::string_view content_type, std::string_view body,
                       const HeaderList& headers = {});

class FakeChatServer {
 public:
  struct Request {
    std::string method;
    std::string target;
    HeaderList headers;
    std::string body;
    std::chrono::steady_clock::time_point at;  // when its head was read

    // The first header of that name (any case), or empty.
    std::string header(std::string_view name) const;
    bool has_header(std::string_view name) const;
  };

  static boost::asio::awaitable<std::shared_ptr<FakeChatServer>> start();
  ~FakeChatServer();

  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  // The default answer's pieces; the whole answer is their concatenation.
  void script(std::vector<std::string> pieces);
  // Queues one scripted answer.
  void answer(ScriptedAnswer answer);
  // Chooses the answer of a request that finds the queue empty; nothing leaves it to the default.
  using Responder = std::function<std::optional<ScriptedAnswer>(const Request&)>;
  void respond(Responder responder);
  std::vector<Request> requests() const;
  std::vector<std::string> bodies() const;
  // The "model" member of each request's body, in order; empty for a body that names none.
  std::vector<std::string> models() const;
  // How many hanging answers ended because the client closed the connection.
  std::size_t clients_left() const;
  // Waits (blocking; never on the server's executor) until `count` clients have left, for at most
  // `bound`; answers whether they did.
  bool wait_for_clients_left(std::size_t count, std::chrono::milliseconds bound) const;
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fakes
