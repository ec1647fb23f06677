// Through the application as the host builds it, against a model server whose call ids are its
// own: a work folder to read, a server answering the user's messages with the calls a test gives,
// and readers of what the server was then sent (the replies to an answer's calls, whether each
// stands in its place as servers that check the order require).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/turn/turn_stream_sink.hpp"
#include "base/async_queue.hpp"
#include "fakes/chat_request_view.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_call_ids_rig {

namespace fs = std::filesystem;
using base::Json;
using dispatch_rig::DispatchRig;
using fakes::AskedCall;

inline constexpr const char* kCurrent = "现在的内容";

// The work folder's files: three of 100 000 characters (25 000 tokens each, so that the oldest is
// pruned once three turns have read them) and small ones.
inline void write_files(DispatchRig& rig) {
  const fs::path work = rig.root() / "work";
  fs::create_directories(work);
  for (const char letter : {'a', 'b', 'c'})
    test_support::write_file(work / (std::string("big_") + letter + ".txt"), std::string(100000, letter));
  test_support::write_file(work / "small.txt", kCurrent);
  test_support::write_file(work / "other.txt", "另一个文件");
}

inline std::string read_call(const std::string& file) {
  return Json{{"path", file}, {"max_bytes", 200000}}.dump();
}

inline Json body_of(const std::string& body) { return DispatchRig::parse(body); }

using CallsFor = std::function<std::optional<std::vector<AskedCall>>(const std::string&)>;

// The model's server: a turn's request whose last message is the user's is answered with the calls
// `calls_for` gives for the user's text (none: the default answer); the rest (the replies to tool
// results, the session's title, the background memory extraction) get the default answer, "好了".
inline void answer_users_with(DispatchRig& rig, CallsFor calls_for) {
  rig.chat->script({"好了"});
  rig.chat->respond(
      [calls_for](const fakes::FakeChatServer::Request& r) -> std::optional<fakes::ScriptedAnswer> {
        if (!fakes::offers_tools(r.body)) return std::nullopt;
        const Json body = body_of(r.body);
        const Json& messages = body["messages"];
        if (!messages.is_array() || messages.empty() || messages.back().value("role", "") != "user")
          return std::nullopt;
        const auto calls = calls_for(messages.back().value("content", ""));
        if (!calls) return std::nullopt;
        if (body.value("stream", false)) return fakes::stream_tool_calls(*calls);
        return fakes::whole_tool_calls(*calls);
      });
}

inline Json send_command(const std::string& text, const std::string& session = "s1") {
  return Json{{"cmd", "send"}, {"session_id", session}, {"text", text}};
}

inline Json send(DispatchRig& rig, const std::string& text, const std::string& session = "s1") {
  return DispatchRig::parse(rig.request(send_command(text, session).dump()));
}

inline Json events_of(DispatchRig& rig, const std::string& session = "s1") {
  return DispatchRig::parse(rig.request(
      Json{{"cmd", "get_events"}, {"session_id", session}, {"limit", 2000}}.dump()))["data"]["events"];
}

// A turn of the user's `text` in s1 whose reply is streamed, as the page asks for one.
inline auto streamed_turn(DispatchRig& rig, const std::string& text) {
  auto [sender, receiver] = base::make_queue<Json>(rig.runtime.executor());
  SessionSend streamed;
  streamed.session_id = "s1";
  streamed.text = text;
  streamed.user_send = true;
  streamed.stream = std::make_shared<TurnStreamSink>(std::move(sender), std::nullopt);
  return boost::asio::co_spawn(rig.runtime.executor(), run_session_turn(rig.app->driver, std::move(streamed)),
                               boost::asio::use_future)
      .get();
}

// The session's turn requests (those that offer tools, for a message the user sent in `sent`)
// whose last message is a tool reply: each carries the replies to the answer just run.
inline std::vector<Json> requests_after_calls(DispatchRig& rig, const std::set<std::string>& sent) {
  std::vector<Json> out;
  for (const std::string& text : rig.chat->bodies()) {
    if (!fakes::offers_tools(text) || !sent.contains(fakes::last_user_message(text).text)) continue;
    Json body = body_of(text);
    if (body["messages"].is_array() && !body["messages"].empty() &&
        body["messages"].back().value("role", "") == "tool")
      out.push_back(std::move(body));
  }
  return out;
}

// Where the messages break the rule servers check: an assistant message with calls is followed by
// one tool reply per call, in the calls' order and under their ids, and no two calls share an id.
inline std::vector<std::string> replies_out_of_place(const Json& body) {
  std::vector<std::string> faults;
  const Json& messages = body["messages"];
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Json& m = messages[i];
    if (m.value("role", "") != "assistant" || !m.contains("tool_calls")) continue;
    std::set<std::string> ids;
    for (std::size_t k = 0; k < m["tool_calls"].size(); ++k) {
      const std::string id = m["tool_calls"][k].value("id", "");
      if (!ids.insert(id).second) faults.push_back("two calls under " + id);
      const std::size_t at = i + 1 + k;
      if (at >= messages.size() || messages[at].value("role", "") != "tool" ||
          messages[at].value("tool_call_id", "") != id)
        faults.push_back("call " + id + " is not answered at message " + std::to_string(at));
    }
  }
  return faults;
}

// Every turn's request the server was sent holds each call's reply in its place.
inline void expect_every_turn_request_in_order(DispatchRig& rig) {
  for (const std::string& text : rig.chat->bodies()) {
    if (!fakes::offers_tools(text)) continue;
    EXPECT_EQ(replies_out_of_place(body_of(text)), std::vector<std::string>{}) << text.substr(0, 2000);
  }
}

// The contents of the tool replies that follow the last assistant message with calls.
inline std::vector<std::string> last_replies(const Json& body) {
  const Json& messages = body["messages"];
  std::size_t from = messages.size();
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].value("role", "") == "assistant" && messages[i].contains("tool_calls")) from = i + 1;
  std::vector<std::string> out;
  for (std::size_t i = from; i < messages.size() && messages[i].value("role", "") == "tool"; ++i)
    out.push_back(messages[i]["content"].is_string() ? messages[i]["content"].get<std::string>()
                                                     : messages[i]["content"].dump());
  return out;
}

// The one request that carries the replies to the answer of the user's message `sent`: its replies
// stand each in its place, and the i-th reply to that answer holds `wanted[i]`.
inline void expect_replies(DispatchRig& rig, const std::string& sent,
                           const std::vector<std::string>& wanted) {
  const std::vector<Json> asked = requests_after_calls(rig, {sent});
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(replies_out_of_place(asked[0]), std::vector<std::string>{}) << asked[0].dump();
  const auto replies = last_replies(asked[0]);
  ASSERT_EQ(replies.size(), wanted.size()) << asked[0].dump();
  for (std::size_t i = 0; i < wanted.size(); ++i)
    EXPECT_NE(replies[i].find(wanted[i]), std::string::npos) << i << ": " << replies[i];
}

inline std::vector<std::string> call_ids_in(const Json& events) {
  std::vector<std::string> ids;
  for (const Json& e : events)
    if (e.value("kind", "") == "model_message")
      for (const Json& call : e["tool_calls"]) ids.push_back(call.value("id", ""));
  return ids;
}

inline bool all_different(const std::vector<std::string>& ids) {
  return std::set<std::string>(ids.begin(), ids.end()).size() == ids.size();
}

// The request of the turn of the user's "继续" that follows a log stored before, answered with
// text; null when the turn did not complete or asked nothing.
inline Json next_turn_request(DispatchRig& rig) {
  answer_users_with(rig, [](const std::string&) { return std::nullopt; });
  const Json reply = send(rig, "继续");
  EXPECT_EQ(reply["data"]["reason"], "completed") << reply;
  const auto body = fakes::turn_request(rig.chat->bodies(), 0);
  return body ? body_of(*body) : Json();
}

inline SessionEvent event(std::uint64_t seq, EventKind kind) {
  return {seq, base::SystemTime{}, std::move(kind)};
}

}  // namespace agent::app::dispatch_call_ids_rig
