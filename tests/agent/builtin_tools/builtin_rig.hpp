// Shared set-up of the built-in tools' tests: calling a tool to its output, the golden files, and
// the workspace guard's decision on a call as the tool step prepares it.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "agent/core/guards.hpp"
#include "agent/core/step_loop.hpp"
#include "agent/core/tool.hpp"
#include "agent/tools/builtin_registry.hpp"
#include "agent/tools/tools_rig.hpp"

namespace builtin_rig {

using agent::Json;

inline std::string golden_path(const std::string& name) {
  return std::string(TV_BUILTIN_GOLDEN_DIR) + "/" + name;
}

// The golden text; with TV_UPDATE_GOLDEN set, `actual` is written there first.
inline std::string golden(const std::string& name, const std::string& actual) {
  if (std::getenv("TV_UPDATE_GOLDEN")) std::ofstream(golden_path(name), std::ios::binary) << actual;
  std::ifstream in(golden_path(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void put(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The tool step never asks the model; an agent needs one all the same.
class SilentModel final : public agent::ChatModel {
 public:
  boost::asio::awaitable<agent::ModelOutcome> complete(const agent::ModelRequest&) override {
    co_return agent::ModelReply{};
  }
  boost::asio::awaitable<agent::ModelOutcome> complete_with_max_tokens(const agent::ModelRequest&,
                                                                       std::uint64_t) override {
    co_return agent::ModelReply{};
  }
  boost::asio::awaitable<agent::ModelOutcome> stream(const agent::ModelRequest&,
                                                     agent::StreamSink&) override {
    co_return agent::ModelReply{};
  }
};

class BuiltinTest : public ::testing::Test, public tools_rig::ToolsTest {
 protected:
  agent::ToolOutput invoke(agent::Tool& tool, Json args) { return invoke(tool, std::move(args), context()); }
  agent::ToolOutput invoke(agent::Tool& tool, Json args, const agent::ToolContext& ctx) {
    auto result = tools_rig::run(runtime_, tool.call(std::move(args), ctx));
    EXPECT_TRUE(result.has_value());
    return result ? *result : agent::ToolOutput{};
  }
  // The error text of a failed call ("" when it succeeded).
  std::string error_of(agent::Tool& tool, Json args) {
    auto out = invoke(tool, std::move(args));
    if (out.ok) return "";
    return out.value.at("error").get<std::string>();
  }
  // What the workspace guard decides on a call of `tool`, with the write paths the tool names.
  agent::GuardDecision workspace_guard(const agent::Tool& tool, const Json& args) const {
    agent::GuardContext gc;
    gc.spec = tool.spec();
    gc.call.name = gc.spec.name;
    gc.call.input = args;
    gc.roots = {dir_.path()};
    gc.write_paths = tool.write_paths(args);
    return agent::workspace_write_guard()->check(gc);
  }
  // Runs one call through the real tool step of an agent over the built-in registry and guards,
  // rooted in the test's directory, whose approval gate refuses every request at once. The
  // session's events.
  std::vector<agent::SessionEvent> through_tool_step(const std::string& tool, Json args) {
    agent::AgentPolicy policy;
    policy.roots = {dir_.path()};
    auto built = agent::AgentBuilder{}
                     .with_model(std::make_shared<SilentModel>())
                     .with_tools(agent::builtin_tool_registry(runtime_.blocking_executor()))
                     .with_guards(agent::builtin_guards(agent::allow_all_authorizer()))
                     .with_policy(std::move(policy))
                     .build();
    EXPECT_TRUE(built.has_value());
    agent::Conversation conversation("s1");
    const agent::ToolStepArgs step{std::nullopt, agent::CancelToken{}, std::nullopt, agent::TurnScope{}};
    bool denial_notice = false;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        agent::run_tool_step(*built, conversation, {agent::ToolCall{"c1", tool, std::move(args)}}, step,
                             denial_notice),
        [](std::exception_ptr failure) {
          if (failure) std::rethrow_exception(failure);
        });
    io.run();
    return conversation.log.events;
  }
  // The approval reasons asked for, and the output of the call's result.
  static std::vector<std::string> approval_reasons(const std::vector<agent::SessionEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (const auto* asked = std::get_if<agent::EventKind::ApprovalRequested>(&e.kind))
        out.push_back(asked->reason);
    return out;
  }
  static Json result_of(const std::vector<agent::SessionEvent>& events) {
    for (const auto& e : events)
      if (const auto* result = std::get_if<agent::EventKind::ToolResult>(&e.kind)) return result->output;
    return nullptr;
  }
};

}  // namespace builtin_rig
