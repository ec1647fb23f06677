// Taking up an inbox journal at a connect: the hold reads no more than its bounds' worth of the
// newest events from a journal restored or made by hand with 100 000 held events (20 times the
// hold's 5 000), as from one that holds exactly the bounds' worth. The open of a journal reads
// every page of the file once, wherever the hold reads (a damaged journal is set aside then,
// before anything of it is handed on or added to it), so its cost follows the file's size, about
// 20 times the bounds' open: the take-up, the open alone and the read of an open journal are
// measured apart, both sizes in the same run, in processor time. Goal: the read of the bounds'
// worth from the large journal at most 3 times the same read from the journal of the bounds (a
// read of every row, or a search per row, is far above it).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/io_context.hpp>

#include "app/connection/held_messages.hpp"
#include "app/local_store/inbox_journal.hpp"
#include "base/json_writer.hpp"
#include "support/held_journal.hpp"

namespace held_journal_bench {

using app::connection::HeldMessages;
using app::connection::kMaxHeldMessages;

constexpr std::size_t kBeyond = 100000;
const std::string kOwner(64, 'c');

// One message event as the pump holds it, some 120 bytes of JSON.
std::string event_text(const std::string& id) {
  return base::write_json_value(
      base::Json{{"type", "message"},
                 {"msg", {{"id", id}, {"typeUrl", "quorvel.v1/text"}, {"body", "held message " + id}}}});
}

// A data directory holding a journal of `rows` events, made once per size for the whole run.
std::map<std::size_t, std::filesystem::path> g_made;

const std::filesystem::path& journal_dir(std::size_t rows) {
  auto& made = g_made;
  auto it = made.find(rows);
  if (it != made.end()) return it->second;
  auto dir = std::filesystem::temp_directory_path() /
             ("tv-held-bench-" + std::to_string(::getpid()) + "-" + std::to_string(rows));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  if (!test_support::fill_held_journal(dir, kOwner, rows, event_text)) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    dir.clear();
  }
  return made.emplace(rows, dir).first->second;
}

void BM_TakeUp(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto& dir = journal_dir(rows);
  if (dir.empty()) {
    state.SkipWithError("the journal could not be made");
    return;
  }
  boost::asio::io_context io;
  for (auto _ : state) {
    HeldMessages held;
    held.keep_on_disk([&]() -> base::Result<std::filesystem::path> { return dir; }, io.get_executor());
    held.begin(kOwner);
    if (held.size() != std::min(rows, kMaxHeldMessages)) {
      state.SkipWithError("the hold took up another number of events");
      return;
    }
    benchmark::DoNotOptimize(held.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(std::min(rows, kMaxHeldMessages)));
}
BENCHMARK(BM_TakeUp)
    ->Arg(static_cast<std::int64_t>(kMaxHeldMessages))
    ->Arg(static_cast<std::int64_t>(kBeyond))
    ->Unit(benchmark::kMillisecond);

// The open alone: the file set up and checked, nothing read.
void BM_Open(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto& dir = journal_dir(rows);
  if (dir.empty()) {
    state.SkipWithError("the journal could not be made");
    return;
  }
  for (auto _ : state) {
    auto journal = app::local_store::InboxJournal::open(dir, kOwner);
    if (!journal) {
      state.SkipWithError("the journal does not open");
      return;
    }
    benchmark::DoNotOptimize(journal);
  }
}
BENCHMARK(BM_Open)
    ->Arg(static_cast<std::int64_t>(kMaxHeldMessages))
    ->Arg(static_cast<std::int64_t>(kBeyond))
    ->Unit(benchmark::kMillisecond);

// What the hold reads of an open journal: its bounds' worth of the newest events.
void BM_ReadBounds(benchmark::State& state) {
  const auto rows = static_cast<std::size_t>(state.range(0));
  const auto& dir = journal_dir(rows);
  if (dir.empty()) {
    state.SkipWithError("the journal could not be made");
    return;
  }
  auto journal = app::local_store::InboxJournal::open(dir, kOwner);
  if (!journal) {
    state.SkipWithError("the journal does not open");
    return;
  }
  for (auto _ : state) {
    auto kept = journal->held(kMaxHeldMessages, app::connection::kMaxHeldBytes);
    if (!kept || kept->size() != std::min(rows, kMaxHeldMessages)) {
      state.SkipWithError("the read took another number of events");
      return;
    }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_ReadBounds)
    ->Arg(static_cast<std::int64_t>(kMaxHeldMessages))
    ->Arg(static_cast<std::int64_t>(kBeyond))
    ->Unit(benchmark::kMillisecond);

// Processor times of the rows by journal size, read back from the reporter: the work reads files
// the page cache holds, and a busy machine's waits would only blur the difference taken below.
std::map<std::string, double> g_ms;

class Summary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) g_ms[run.benchmark_name()] = run.GetAdjustedCPUTime();
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace held_journal_bench

int main(int argc, char** argv) {
  namespace hjb = held_journal_bench;
  benchmark::Initialize(&argc, argv);
  hjb::Summary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto time = [](const char* name, std::size_t rows) {
    const auto it = hjb::g_ms.find(std::string(name) + "/" + std::to_string(rows));
    return it == hjb::g_ms.end() ? 0.0 : it->second;
  };
  const std::size_t bounds = app::connection::kMaxHeldMessages;
  const double baseline = time("BM_TakeUp", bounds), beyond = time("BM_TakeUp", hjb::kBeyond);
  const double opened = time("BM_Open", hjb::kBeyond), opened_bounds = time("BM_Open", bounds);
  const double read = time("BM_ReadBounds", hjb::kBeyond), read_bounds = time("BM_ReadBounds", bounds);
  if (baseline > 0 && beyond > 0 && opened > 0 && opened_bounds > 0 && read > 0 && read_bounds > 0) {
    std::printf(
        "take-up of %zu held events: %.3f ms, of %zu (the bounds): %.3f ms (%.2fx), in processor time\n",
        hjb::kBeyond, beyond, bounds, baseline, beyond / baseline);
    std::printf(
        "  the open, which checks the whole file: %.3f ms against %.3f ms (%.2fx, as the file's size)\n",
        opened, opened_bounds, opened / opened_bounds);
    std::printf("  the read of the bounds' worth: %.3f ms against %.3f ms (%.2fx); at most 3x: %s\n", read,
                read_bounds, read / read_bounds, read <= 3 * read_bounds ? "met" : "NOT met");
  }
  for (const auto& [rows, dir] : hjb::g_made) {
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
