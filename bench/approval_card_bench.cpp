// The approval card's texts of a call with a 1 MB argument, as the tool step makes them once per
// approval (the head drawn from the text's first characters, the whole text drawn once), beside a
// baseline of the same run: copying the argument and counting its characters. Goals: the head
// within twice the baseline (it draws only its first characters and counts the rest), the card's
// texts within 100 times it (one walk of the whole text); a head that walks the whole text again
// and again, or texts made twice, are far past them.
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/core/approval_text.hpp"
#include "agent/core/text_measure.hpp"
#include "base/shown_text.hpp"

namespace approval_card_bench {

using agent::Json;

// A shell command of 1 MB: right-to-left letters, a direction override, runs of zero-width
// characters and plain text, as a model could write it.
std::string big_command() {
  std::string cmd = "rm -rf ./\u05d0 /* \u05d0 ; echo \u202e ";
  while (cmd.size() < (1u << 20)) cmd += "abcdefgh \u200b\u2060 ijklmnop qrstuvwx yz012345 67890 ";
  return cmd;
}

const agent::ToolCall& call() {
  static const agent::ToolCall made{"c1", "shell", Json{{"cmd", big_command()}}};
  return made;
}

void BM_CardTexts(benchmark::State& state) {
  for (auto _ : state) {
    agent::ApprovalTexts texts = agent::approval_texts(call());
    benchmark::DoNotOptimize(texts);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_CardTexts)->Unit(benchmark::kMillisecond);

void BM_CardHeadOnly(benchmark::State& state) {
  const std::string& cmd = call().input["cmd"].get_ref<const std::string&>();
  for (auto _ : state) benchmark::DoNotOptimize(agent::approval_head(cmd));
}
BENCHMARK(BM_CardHeadOnly)->Unit(benchmark::kMicrosecond);

void BM_Baseline_CopyAndCount(benchmark::State& state) {
  const std::string& cmd = call().input["cmd"].get_ref<const std::string&>();
  for (auto _ : state) {
    std::string copy = cmd;
    benchmark::DoNotOptimize(agent::count_chars(copy));
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Baseline_CopyAndCount)->Unit(benchmark::kMillisecond);

}  // namespace approval_card_bench

BENCHMARK_MAIN();
