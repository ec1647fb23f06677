// One agent turn through the request dispatcher whose model asks for one tool call: whether the
// call was put to the user, the session's events and the call's result.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::tool_call_turn {

using base::Json;
using dispatch_rig::DispatchRig;

struct Outcome {
  bool carded = false;  // the call was put to the user
  Json events;
  Json result;  // the output of the call's tool_result
};

// One turn in session `session` whose model asks for `tool` with the arguments' text `arguments`,
// as a model may write it, under the approval policy `policy`. A card, if one is shown, is refused
// so that the turn ends; with `approve` it is allowed instead, after `at_card` has looked at the
// application.
inline Outcome turn_call_text(DispatchRig& rig, const std::string& session, const std::string& policy,
                              const std::string& tool, const std::string& arguments, bool approve = false,
                              const std::function<void()>& at_card = {}) {
  Outcome out;
  EXPECT_EQ(DispatchRig::parse(rig.request(Json{{"cmd", "set_policy"}, {"approval", policy}}.dump()))["ok"],
            true);
  const std::string call_id = "call-" + session;
  const std::string text = "请调用工具 (" + session + ")";
  rig.chat->respond(
      [text, call_id, tool,
       arguments](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
        if (request.body.find(text) == std::string::npos ||
            request.body.find("\"role\":\"tool\"") != std::string::npos)
          return std::nullopt;
        return fakes::whole_tool_call(call_id, tool, arguments);
      });
  rig.chat->script({"好了"});
  auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump());
  const auto pending = [&] { return !rig.app->approvals->pending_approvals_for_session(session).empty(); };
  const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(DispatchRig::until([&] { return pending() || ready(); }));
  out.carded = !ready();
  if (out.carded) {
    if (at_card) at_card();
    // The id the call was filed under: a later turn of the session files the server's repeated
    // `call_id` under one of its own.
    const auto pending = rig.app->approvals->pending_approvals_for_session(session);
    const std::string filed = pending.empty() ? call_id : pending.front().call_id;
    rig.request(
        Json{{"cmd", "approve"}, {"session_id", session}, {"call_id", filed}, {"approved", approve}}.dump());
  }
  EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);
  out.events = DispatchRig::parse(rig.request(
      Json{{"cmd", "get_events"}, {"session_id", session}, {"limit", 200}}.dump()))["data"]["events"];
  for (const Json& event : out.events)
    if (event.value("kind", "") == "tool_result") out.result = event["output"];
  return out;
}

// The same turn with the arguments `input` as JSON.
inline Outcome turn_call(DispatchRig& rig, const std::string& session, const std::string& policy,
                         const std::string& tool, const Json& input, bool approve = false,
                         const std::function<void()>& at_card = {}) {
  return turn_call_text(rig, session, policy, tool, input.dump(), approve, at_card);
}

}  // namespace agent::app::tool_call_turn
