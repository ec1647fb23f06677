// Turns through the request dispatcher whose model writes files and then asks for a call that
// runs them, and how a card shows a line: shared by the tests of the cards that bind what runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "agent/app/memory/extraction_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/test_files.hpp"

namespace agent::app::card_binding_turns {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  test_support::write_file(path, text);
}

struct Turn {
  std::vector<PendingApprovalInfo> cards;  // in the order shown
  Json events;
  Json result;  // the output of the last tool_result
};

// One turn of session `session` whose model asks for `steps`, one call an answer, each answer after
// the last call's result. Each card is answered by `answer` (true allows) after it has looked.
inline Turn run_steps(DispatchRig& rig, const std::string& session,
                      const std::vector<std::pair<std::string, Json>>& steps,
                      const std::function<bool(const PendingApprovalInfo&)>& answer) {
  Turn out;
  EXPECT_EQ(
      DispatchRig::parse(rig.request(Json{{"cmd", "set_policy"}, {"approval", "on-request"}}.dump()))["ok"],
      true);
  const std::string text = "请按步骤调用工具 (" + session + ")";
  rig.chat->respond(
      [text, steps](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
        if (request.body.find(text) == std::string::npos) return std::nullopt;
        std::size_t done = 0;
        for (std::size_t at = request.body.find("\"role\":\"tool\""); at != std::string::npos;
             at = request.body.find("\"role\":\"tool\"", at + 1))
          ++done;
        if (done >= steps.size()) return std::nullopt;
        return extraction_rig::calls_answer({steps[done]});
      });
  rig.chat->script({"好了"});
  auto sent = rig.start(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump());
  const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(DispatchRig::until([&] {
    for (const PendingApprovalInfo& card : rig.app->approvals->pending_approvals_for_session(session)) {
      // A card answered stays listed until its call wakes.
      if (std::ranges::find(out.cards, card) != out.cards.end()) continue;
      out.cards.push_back(card);
      const bool allowed = answer(card);
      rig.request(
          Json{{"cmd", "approve"}, {"session_id", session}, {"call_id", card.call_id}, {"approved", allowed}}
              .dump());
    }
    return ready();
  }));
  EXPECT_EQ(DispatchRig::parse(sent.get()).value("ok", false), true);
  out.events = DispatchRig::parse(rig.request(
      Json{{"cmd", "get_events"}, {"session_id", session}, {"limit", 200}}.dump()))["data"]["events"];
  for (const Json& event : out.events)
    if (event.value("kind", "") == "tool_result") out.result = event["output"];
  return out;
}

// The card's whole text as the user can read it: the summary and the text beside it.
inline std::string card_text(const PendingApprovalInfo& card) { return card.summary + "\n" + card.full; }

// Whether the card shows `line`: in the text beside the summary as it is, in the summary (the
// arguments' JSON) with its line breaks written "\n".
inline bool shows(const std::string& text, const std::string& line) {
  std::string escaped;
  for (const char c : line) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  return text.find(line) != std::string::npos || text.find(escaped) != std::string::npos;
}

}  // namespace agent::app::card_binding_turns
