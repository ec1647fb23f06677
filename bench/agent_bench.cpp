// The agent core's per-step work on a long session, each beside a baseline of the same run:
// rendering a 10 000-event log and estimating its context against copying the same events, and
// writing and reading events against nlohmann's dump and parse of the same objects.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/core/compaction.hpp"
#include "agent/core/render.hpp"
#include "agent/core/session_event.hpp"

namespace agent_bench {

using agent::EventKind;
using agent::Json;
using agent::SessionEvent;

// A session of turns that look like real ones: a question, reasoning, a model message with two
// tool calls, their invocations, guard decisions and results, a closing reply and the turn's end.
std::vector<SessionEvent> make_session(std::size_t count) {
  // A turn adds twelve events: four up to the model message, three for each of its two calls, then
  // the reply and the turn's end. The fixed start time and counted ids make two calls with the
  // same count build the same session.
  std::vector<SessionEvent> events;
  std::uint64_t seq = 0;
  std::uint64_t turn = 0;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767));
  // Numbers the event before storing it, so the first has seq 1. Times follow from seq at 1237
  // microseconds a step (seq 2 lies 2474 after t0), so they rise strictly along with it.
  const auto push = [&](EventKind kind) {
    ++seq;
    events.push_back({seq, t0 + std::chrono::microseconds(seq * 1237), std::move(kind)});
  };
  // The count is tested between turns only, so the last turn may overshoot: for 10 000 events the
  // loop runs 834 turns and makes 10 008.
  while (events.size() < count) {
    ++turn;
    const std::string id = "call_" + std::to_string(turn);
    push(EventKind::TurnStarted{turn, "请帮我看看 src/main.cpp 里 run() 的错误处理，顺便列出相关的测试。"});
    push(EventKind::UserMessage{"请帮我看看 src/main.cpp 里 run() 的错误处理，顺便列出相关的测试。", {}, {}});
    push(EventKind::Reasoning{
        "The user wants the error handling of run(); read the file first, then grep tests."});
    agent::ToolCall read{id + "a", "fs_read", Json{{"path", "src/main.cpp"}, {"offset", 0}, {"limit", 400}}};
    agent::ToolCall grep{id + "b", "grep",
                         Json{{"pattern", "run\\("}, {"path", "tests"}, {"glob", "*_test.cpp"}}};
    push(EventKind::ModelMessage{"我先读一下文件。", {read, grep}});
    // The invocation, guard decision and result of a call carry the id given in the model message
    // above ("call_1a" and "call_1b" in the first turn), which ties them together.
    for (const auto& call : {read, grep}) {
      push(EventKind::ToolInvoked{call});
      push(EventKind::GuardDecision{call.id, agent::GuardPhase::PreExecute, "auth",
                                    agent::GuardDecision::allow()});
      Json output = Json::object();
      output["path"] = call.name == "fs_read" ? "src/main.cpp" : "tests";
      std::string text;
      for (int line = 0; line < 24; ++line) {
        text += "  if (!result) return fail(\"读取失败: \" + result.error().message);  // line " +
                std::to_string(line) + "\n";
      }
      output["content"] = text;
      output["lines"] = 24;
      push(EventKind::ToolResult{call.id, true, std::move(output)});
    }
    push(EventKind::ModelMessage{
        "run() 在读取失败时直接返回错误文本，没有重试；相关测试在 tests/main_test.cpp。", {}});
    push(EventKind::TurnEnded{turn, agent::TurnEndReason::Completed, 2, agent::ModelUsage{5120, 380, 4096}});
  }
  // Cuts the overshoot, which can leave the last turn open. Of 10 000 events, 833 whole turns fill
  // 9 996 and the last four end at a model message whose two calls have no results.
  events.resize(count);
  return events;
}

agent::Conversation make_conversation(std::size_t count) {
  agent::Conversation conversation("bench");
  conversation.system = "你是一个编程助手。";
  // The vector is a temporary that lives until the loop ends, so its events can be moved out
  // instead of copied.
  for (auto& e : make_session(count)) agent::event_list_push(conversation.log, std::move(e));
  return conversation;
}

std::vector<agent::ToolSpec> tools() {
  std::vector<agent::ToolSpec> specs;
  for (const char* name : {"fs_read", "grep", "glob", "shell", "web_fetch"}) {
    // nlohmann turns a braced list into an object only if its elements are all pairs led by a
    // string, so {"path"} becomes a one-element array.
    specs.push_back(agent::tool_spec_with_params(
        agent::tool_spec_new(name, "读取或搜索工作区中的文件"),
        Json{{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}));
  }
  return specs;
}

constexpr std::size_t kLogEvents = 10000;

// The log and the tool specs are built before the loop. An iteration covers rendering, estimating
// and freeing the request, since the request dies at the end of the loop body.
void BM_RenderAndEstimate10k(benchmark::State& state) {
  const agent::Conversation conversation = make_conversation(kLogEvents);
  const auto specs = tools();
  for (auto _ : state) {
    const agent::ModelRequest request = agent::event_log_render(conversation, specs);
    const agent::ContextBreakdown b = agent::estimate_context(request);
    benchmark::DoNotOptimize(b.total);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLogEvents));
}
BENCHMARK(BM_RenderAndEstimate10k)->Unit(benchmark::kMillisecond);

// Baseline: a copy of the same events.
void BM_CopyEvents10k(benchmark::State& state) {
  const agent::Conversation conversation = make_conversation(kLogEvents);
  for (auto _ : state) {
    // The copy is also freed inside the iteration, as the rendered request is in the benchmark
    // above.
    std::vector<SessionEvent> copy = conversation.log.events;
    benchmark::DoNotOptimize(copy.data());
  }
  // Both 10k benchmarks count the log's events as items, so their rates compare directly.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLogEvents));
}
BENCHMARK(BM_CopyEvents10k)->Unit(benchmark::kMillisecond);

constexpr std::size_t kLineEvents = 2000;

void BM_EventWriteRead(benchmark::State& state) {
  const auto events = make_session(kLineEvents);
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Reset on each pass, so that after the loop it holds one pass's size, which is then
    // multiplied by the iterations. A running sum would count the passes twice over.
    bytes = 0;
    for (const auto& e : events) {
      const std::string line = agent::write_session_event(e);
      bytes += line.size();
      // Reads back the line just written, so the time covers both directions, while its bytes are
      // counted once.
      auto back = agent::read_session_event(line);
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLineEvents));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EventWriteRead)->Unit(benchmark::kMillisecond);

// Baseline: nlohmann's dump and parse of the same objects (built once, outside the timing).
void BM_NlohmannDumpParse(benchmark::State& state) {
  const auto events = make_session(kLineEvents);
  std::vector<Json> objects;
  // The objects come from the event writer's own lines, which gives this baseline the same content
  // as BM_EventWriteRead.
  for (const auto& e : events) objects.push_back(Json::parse(agent::write_session_event(e)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& object : objects) {
      const std::string line = object.dump();
      // Counts the length of this dump's text, not of the event writer's line.
      bytes += line.size();
      auto back = Json::parse(line);
      benchmark::DoNotOptimize(back);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kLineEvents));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpParse)->Unit(benchmark::kMillisecond);

}  // namespace agent_bench

// Defines main, so it has to stand outside the namespace.
BENCHMARK_MAIN();
