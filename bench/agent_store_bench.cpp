// Opening the newest stretch of a long session: the session store's window read of the last 50
// events of a 100 000-event log, beside a baseline of the same run that reads the same file and
// splits it into lines, parsing nothing. Goal: at most 1.5 times the baseline's time (only the
// window's lines are parsed; the rest is read, checked and split).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/sessions/session_store.hpp"

namespace agent_store_bench {

using agent::EventKind;
using agent::Json;
using agent::SessionEvent;

constexpr std::size_t kEvents = 100'000;
constexpr std::uint64_t kWindow = 50;
const std::string kSession = "bench-session";

// Events of the shapes a turn writes: the user's text, reasoning, tool calls and their results.
SessionEvent event_at(std::uint64_t seq) {
  const auto ts = std::chrono::system_clock::time_point(std::chrono::seconds(1741064767)) +
                  std::chrono::microseconds(seq * 1237);
  switch (seq % 4) {
    case 0:
      return {seq, ts,
              EventKind::UserMessage{
                  "请帮我看看 src/main.cpp 里 run() 的错误处理，顺便列出相关的测试。", {}, {}}};
    case 1:
      return {seq, ts,
              EventKind::Reasoning{"Read the file first, then grep the tests for run( and its callers."}};
    case 2:
      return {seq, ts,
              EventKind::ToolInvoked{
                  agent::ToolCall{"call_" + std::to_string(seq), "fs_read",
                                  Json{{"path", "src/main.cpp"}, {"offset", 0}, {"limit", 400}}}}};
    default: {
      Json output = Json::object();
      output["path"] = "src/main.cpp";
      output["content"] =
          "  if (!result) return fail(\"读取失败: \" + result.error().message);\n"
          "  return run_steps(config, std::move(*result));\n";
      output["lines"] = 2;
      return {seq, ts, EventKind::ToolResult{"call_" + std::to_string(seq - 1), true, std::move(output)}};
    }
  }
}

// One store with one long session, written once for the whole run.
struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<agent::app::FileSessionStore> store;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("tv-store-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    store = *agent::app::store_open(dir);
    std::vector<SessionEvent> batch;
    for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
      batch.push_back(event_at(seq));
      if (batch.size() == 10'000) {
        (void)store->append_events(kSession, batch);
        batch.clear();
      }
    }
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path log() const { return dir / "sessions" / kSession / "log.jsonl"; }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ReadEventWindow(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto window = f.store->read_event_window(kSession, kWindow, std::nullopt);
    if (!window || window->events.size() != kWindow) state.SkipWithError("window read failed");
    benchmark::DoNotOptimize(window);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(f.log())));
}
BENCHMARK(BM_ReadEventWindow)->Unit(benchmark::kMillisecond);

// The baseline: the whole file read and split at line feeds, nothing checked or parsed.
void BM_ReadAndSplitPlainly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::string text;
    const int fd = ::open(f.log().c_str(), O_RDONLY | O_CLOEXEC);
    std::array<char, 8192> buffer;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
      text.append(buffer.data(), static_cast<std::size_t>(n));
    ::close(fd);
    std::vector<std::string_view> lines;
    for (std::size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.emplace_back(text.data() + start, end - start);
    }
    if (lines.size() != kEvents) state.SkipWithError("unexpected line count");
    benchmark::DoNotOptimize(lines.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * std::filesystem::file_size(f.log())));
}
BENCHMARK(BM_ReadAndSplitPlainly)->Unit(benchmark::kMillisecond);

}  // namespace agent_store_bench

BENCHMARK_MAIN();
