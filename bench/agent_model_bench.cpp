// Reading a streamed model answer: the model client's framing and chunk parsing of a recorded
// 50 000-chunk stream, beside a baseline of the same run that splits the same bytes at line feeds
// and parses each payload with nlohmann. Goal: at most 1.3 times the baseline's time. The stream
// is made before either is timed, and each runs for at least two seconds after a warm-up, so that
// a figure is many iterations' mean rather than one cold pass.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/model/stream_parse.hpp"

namespace agent_model_bench {

constexpr std::size_t kChunks = 50000;

// A stream as a provider sends it: reasoning first, then content in short pieces (Chinese and
// ASCII), a tool call in fragments and a usage-only last chunk, each event framed "data: …\n\n"
// and handed over in network pieces that split some events in the middle.
std::vector<std::string> recorded_stream() {
  std::string bytes;
  auto event = [&](const nlohmann::ordered_json& delta, std::size_t i) {
    nlohmann::ordered_json chunk = {
        {"id", "chatcmpl-8f3a"},
        {"object", "chat.completion.chunk"},
        {"created", 1741064767},
        {"model", "deepseek-chat"},
        {"choices",
         nlohmann::ordered_json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}})}};
    bytes += (i % 7 == 0 ? "data:" : "data: ") + chunk.dump() + (i % 5 == 0 ? "\r\n\r\n" : "\n\n");
  };
  for (std::size_t i = 0; i < kChunks - 1; ++i) {
    if (i < kChunks / 5) {
      event({{"reasoning_content", i % 2 ? "先读一下" : " the file"}}, i);
    } else if (i % 100 == 0) {
      nlohmann::ordered_json call = {{"index", (i / 100) % 3}, {"function", {{"arguments", "{\"p\":1}"}}}};
      if (i % 300 == 0) call["id"] = "call_" + std::to_string(i);
      event({{"tool_calls", nlohmann::ordered_json::array({call})}}, i);
    } else {
      event({{"content", i % 3 ? "错误处理" : " returns early,"}}, i);
    }
  }
  bytes += "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":1200,\"completion_tokens\":50000}}\n\n";
  bytes += "data: [DONE]\n\n";
  std::vector<std::string> pieces;
  const std::size_t sizes[] = {180, 257, 96, 311, 140};
  for (std::size_t at = 0, k = 0; at < bytes.size(); ++k) {
    const std::size_t n = std::min(sizes[k % 5], bytes.size() - at);
    pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

const std::vector<std::string>& stream() {
  static const std::vector<std::string> pieces = recorded_stream();
  return pieces;
}

std::size_t total_bytes() {
  std::size_t n = 0;
  for (const auto& p : stream()) n += p.size();
  return n;
}

// Enough time for a stable figure on a busy machine: a single pass takes tens of milliseconds.
constexpr double kMinSeconds = 2.0;
constexpr double kWarmUpSeconds = 0.5;

void BM_StreamReader(benchmark::State& state) {
  (void)stream();
  for (auto _ : state) {
    agent::StreamReader reader(nullptr);
    for (const auto& piece : stream()) {
      if (reader.feed(piece) != agent::StreamReader::Outcome::More) break;
    }
    benchmark::DoNotOptimize(reader.state().text.size());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_StreamReader)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kMinSeconds);

// The baseline: lines split at line feeds, "data:" payloads parsed by nlohmann, nothing else.
void BM_LineSplitNlohmann(benchmark::State& state) {
  (void)stream();
  for (auto _ : state) {
    std::string buffer;
    std::size_t parsed = 0;
    for (const auto& piece : stream()) {
      buffer += piece;
      std::size_t start = 0;
      for (std::size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(buffer.data() + start, end - start);
        if (!line.starts_with("data:")) continue;
        line.remove_prefix(5);
        if (line == " [DONE]" || line == "[DONE]") break;
        auto value = nlohmann::ordered_json::parse(line, nullptr, false);
        parsed += value.is_discarded() ? 0 : 1;
      }
      buffer.erase(0, start);
    }
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChunks));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes()));
}
BENCHMARK(BM_LineSplitNlohmann)
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(kWarmUpSeconds)
    ->MinTime(kMinSeconds);

}  // namespace agent_model_bench

BENCHMARK_MAIN();
