// tv_fake_chat_server: the scripted OpenAI-compatible chat server as a program of its own, for
// end-to-end runs. Serves on 127.0.0.1 (a free port) and prints its base URL as one line on
// standard output; every chat completion answers the pieces given as arguments (default "po"
// "ng"; a piece "{model}" stands for the model the request names), streamed when the request asks
// for a stream. Serves until SIGINT or SIGTERM.
//   tv_fake_chat_server [--tool-call <name> <arguments>] [--tool-call-on <marker> <name> <arguments>]...
//                       [--stall-on <marker>] [piece ...]
// --tool-call: a streamed request that offers tools and ends with the user's message asks for one
//   call of the tool <name> with the JSON text <arguments>, under the id "call_1" every time, as
//   services that number the calls of each answer afresh do; the tool's result is answered with
//   the pieces.
// --tool-call-on: the same, for a last user message that holds <marker> (the first such option
//   whose marker it holds; before --tool-call). Given more than once, one run asks for several
//   tools, each by the words of the message.
// --stall-on: a streamed request whose last user message holds <marker> gets the pieces, then
//   nothing more until the client leaves (a slow answer that the user stops).

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_chat_server.hpp"
#include "fakes/tool/fake_program.hpp"

namespace fake_chat_main_detail {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

struct ToolCallOn {
  std::string marker, name, arguments;
};

struct Options {
  std::vector<std::string> pieces;
  std::optional<std::pair<std::string, std::string>> tool_call;  // name, arguments
  std::vector<ToolCallOn> tool_calls_on;
  std::optional<std::string> stall_on;
};

// The request body's messages, when it is a streamed chat request.
std::optional<Json> streamed_messages(const fakes::FakeChatServer::Request& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.value("stream", false)) return std::nullopt;
  const auto found = body.find("messages");
  if (found == body.end() || !found->is_array() || found->empty()) return std::nullopt;
  return *found;
}

bool offers_tools(const fakes::FakeChatServer::Request& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  const auto found = body.is_object() ? body.find("tools") : body.end();
  return body.is_object() && found != body.end() && found->is_array() && !found->empty();
}

std::string text_of(const Json& message) {
  const auto found = message.find("content");
  if (found == message.end()) return {};
  if (found->is_string()) return found->get<std::string>();
  std::string out;
  if (found->is_array())
    for (const auto& part : *found)
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

std::optional<fakes::ScriptedAnswer> choose(const Options& options,
                                            const fakes::FakeChatServer::Request& request) {
  const auto messages = streamed_messages(request);
  if (!messages) return std::nullopt;
  const Json& last = messages->back();
  if (!last.is_object() || last.value("role", "") != "user") return std::nullopt;
  if (options.stall_on && text_of(last).find(*options.stall_on) != std::string::npos) {
    fakes::ScriptedAnswer answer = fakes::stream_start(options.pieces);
    answer.hang();
    return answer;
  }
  if (offers_tools(request))
    for (const auto& on : options.tool_calls_on)
      if (text_of(last).find(on.marker) != std::string::npos)
        return fakes::stream_tool_call("call_1", on.name, on.arguments);
  if (options.tool_call && offers_tools(request))
    return fakes::stream_tool_call("call_1", options.tool_call->first, options.tool_call->second);
  return std::nullopt;
}

asio::awaitable<void> serve(asio::io_context& io, Options options) {
  auto chat = co_await fakes::FakeChatServer::start();
  chat->script(options.pieces);
  if (options.tool_call || options.stall_on || !options.tool_calls_on.empty())
    chat->respond(
        [options](const fakes::FakeChatServer::Request& request) { return choose(options, request); });
  co_await fake_program::announce_and_wait(io, chat->base_url() + "\n");
  chat->stop();
}

}  // namespace fake_chat_main_detail

int main(int argc, char** argv) {
  namespace d = fake_chat_main_detail;
  d::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tool-call" && i + 2 < argc) {
      options.tool_call.emplace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (arg == "--tool-call-on" && i + 3 < argc) {
      options.tool_calls_on.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
      i += 3;
    } else if (arg == "--stall-on" && i + 1 < argc) {
      options.stall_on = argv[++i];
    } else {
      options.pieces.push_back(arg);
    }
  }
  if (options.pieces.empty()) options.pieces = {"po", "ng"};
  return fake_program::run("tv_fake_chat_server",
                           [&](boost::asio::io_context& io) { return d::serve(io, std::move(options)); });
}
