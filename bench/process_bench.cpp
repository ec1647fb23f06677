// The process tools' runner beside a bare baseline of the same run: "true" through bash by the
// runner (permit, pipes, drains, race, JSON result) against a spawn of the same bash plus a wait of
// it; and draining 100 MiB of a child's output through the runner (capped buffers, 16 KiB reads)
// against a plain blocking read loop over the same program's pipe. Goals: at most 1.5x the time of
// the bare spawn, at least 0.7x the throughput of the plain read loop.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "agent/tools/proc_runner.hpp"
#include "agent/tools/shell.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"

namespace process_bench {

constexpr std::int64_t kDrainBytes = 100 * 1024 * 1024;
const std::string kDrainCommand = "head -c " + std::to_string(kDrainBytes) + " /dev/zero";

base::Runtime& runtime() {
  static base::Runtime rt;
  return rt;
}

void BM_RunnerTrueThroughBash(benchmark::State& state) {
  const std::filesystem::path cwd = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    auto done =
        boost::asio::co_spawn(runtime().executor(), agent::proc_run_shell("true", cwd, 10000, std::nullopt),
                              boost::asio::use_future);
    auto result = done.get();
    if (result["exit_code"] != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunnerTrueThroughBash)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawnAndWaitTrueThroughBash(benchmark::State& state) {
  base::SpawnOptions options;
  options.argv = {agent::selected_shell().exe, "-c", "true"};
  for (auto _ : state) {
    auto child = base::ChildProcess::spawn(options);
    if (!child || !child->wait()) state.SkipWithError("spawn failed");
  }
}
BENCHMARK(BM_BareSpawnAndWaitTrueThroughBash)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunnerDrain100MiB(benchmark::State& state) {
  const std::filesystem::path cwd = std::filesystem::temp_directory_path();
  for (auto _ : state) {
    auto done = boost::asio::co_spawn(runtime().executor(),
                                      agent::proc_run_shell(kDrainCommand, cwd, 120000, std::nullopt),
                                      boost::asio::use_future);
    auto result = done.get();
    if (result["truncated"] != true) state.SkipWithError("output not drained");
  }
  state.SetBytesProcessed(state.iterations() * kDrainBytes);
}
BENCHMARK(BM_RunnerDrain100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainReadLoop100MiB(benchmark::State& state) {
  std::vector<char> chunk(agent::kRunReadChunk);
  for (auto _ : state) {
    FILE* pipe = ::popen(kDrainCommand.c_str(), "r");
    std::int64_t total = 0;
    while (const std::size_t n = ::fread(chunk.data(), 1, chunk.size(), pipe))
      total += static_cast<std::int64_t>(n);
    ::pclose(pipe);
    if (total != kDrainBytes) state.SkipWithError("short read");
  }
  state.SetBytesProcessed(state.iterations() * kDrainBytes);
}
BENCHMARK(BM_PlainReadLoop100MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace process_bench

BENCHMARK_MAIN();
