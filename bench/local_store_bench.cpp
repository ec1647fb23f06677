// The chat message store against a plain SQLite baseline of the same schema, in the same run:
// appending 100 000 messages (ten conversations at their 10 000-message ceiling), reading the
// newest 50 of a conversation, and searching a conversation of a 100 000-message database.
// The store's commands lease a connection from its connection cache; the baseline keeps one
// connection and prepared statements. BM_OpenPerCommandTail50 is the same page read on a new
// connection per command (opening, schema batch, SQL functions), as the commands did before the
// cache. BM_StoreBefore40 pages back 40 rows from three places of a 10 000-message conversation: it
// reads only the page's rows, so its time hardly depends on the place (and stays near the tail's).
// Goals: a search under 50 ms at 100 000 messages, and every query at most 3 times the plain scan. The
// summary at the end gives each query against the plain query of the same text and against the plain scan of
// the whole conversation ("no such words"): the plain query of a text that sits only in member names
// ("gramId") matches every row and stops after one page, where the store, which leaves member names out, must
// read the whole conversation.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "app/local_store/chat_store.hpp"
#include "app/local_store/connection_cache.hpp"
#include "app/local_store/sqlite_db.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace local_store_bench {

namespace store = app::local_store;

constexpr int kConversations = 10;
constexpr int kPerConversation = 10000;
constexpr int kBatch = 500;
const std::string kUser = "ab12";

std::string conv_key(int c) { return "c0" + std::to_string(c); }

// One message of the page's stored form, some 250 bytes of JSON.
nlohmann::ordered_json message(int conv, int i) {
  // Built step by step: GCC 12 at -O3 warns falsely (-Wrestrict) on "literal" + std::string.
  std::string id = "m";
  id += std::to_string(conv);
  id += '-';
  id += std::to_string(i);
  return {{"id", id},
          {"from", std::string(64, 'a')},
          {"to", std::string(64, 'b')},
          {"body", "message number " + std::to_string(i) + " about the weather and the plans for today"},
          {"ts", 1700000000000 + i},
          {"kind", "text"},
          {"status", 2},
          {"gramId", std::to_string(100000 + i)}};
}

std::string batch_text(int conv, int from, int count) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (int i = from; i < from + count; ++i) list.push_back(message(conv, i));
  return list.dump();
}

std::filesystem::path fresh_dir(const std::string& name) {
  auto dir =
      std::filesystem::temp_directory_path() / ("tv-store-bench-" + std::to_string(::getpid()) + "-" + name);
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

// The baseline: the same schema on one connection, statements prepared once.
class PlainDb {
 public:
  explicit PlainDb(const std::filesystem::path& file) {
    db_ = std::move(*store::Database::open(file, 5000));
    (void)db_.exec(
        "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;"
        "CREATE TABLE IF NOT EXISTS msg (conv TEXT NOT NULL, id TEXT NOT NULL, ts INTEGER NOT NULL,"
        "ord INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY (conv, id));"
        "CREATE INDEX IF NOT EXISTS msg_conv_ord ON msg(conv, ord);");
  }

  void append(const std::string& conv, int from, int count, int conv_number) {
    (void)db_.exec("BEGIN");
    auto insert =
        *db_.prepare("INSERT OR IGNORE INTO msg(conv, id, ts, ord, body) VALUES (?1, ?2, ?3, ?4, ?5)");
    for (int i = from; i < from + count; ++i) {
      auto m = message(conv_number, i);
      insert.reset();
      insert.bind(1, conv).bind(2, m["id"].get<std::string>()).bind(3, m["ts"].get<std::int64_t>());
      insert.bind(4, static_cast<std::int64_t>(i)).bind(5, m.dump());
      (void)insert.run();
    }
    (void)db_.exec("COMMIT");
  }

  std::size_t tail(const std::string& conv, int limit) {
    auto stmt = *db_.prepare("SELECT body FROM msg WHERE conv=?1 ORDER BY ord DESC LIMIT ?2");
    stmt.bind(1, conv).bind(2, static_cast<std::int64_t>(limit));
    std::size_t n = 0;
    while (*stmt.step()) n += stmt.column_text(0).size();
    return n;
  }

  std::size_t search(const std::string& conv, const std::string& q, int limit) {
    auto stmt =
        *db_.prepare("SELECT body FROM msg WHERE conv=?1 AND body LIKE ?2 ORDER BY ord DESC LIMIT ?3");
    stmt.bind(1, conv).bind(2, "%" + q + "%").bind(3, static_cast<std::int64_t>(limit));
    std::size_t n = 0;
    while (*stmt.step()) n += stmt.column_text(0).size();
    return n;
  }

 private:
  store::Database db_;
};

// A store database filled once with 100 000 messages, and its plain twin.
// `uncached` holds a copy of the store's database that only per-command connections touch, so
// that each of them pays what a command paid before the cache: with no other connection open,
// every close checkpoints and removes the write-ahead log and every open makes it again.
struct Filled {
  std::filesystem::path dir = fresh_dir("filled");
  std::filesystem::path uncached = fresh_dir("uncached");
  PlainDb plain{dir / "plain.db"};
  Filled() {
    for (int c = 0; c < kConversations; ++c) {
      for (int i = 0; i < kPerConversation; i += kBatch)
        (void)store::chat_append_many(dir, kUser, conv_key(c), batch_text(c, i, kBatch));
      plain.append(conv_key(c), 0, kPerConversation, c);
    }
    {
      auto lease = store::lease_chats_db(dir, kUser);
      (void)(*lease)->exec("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::filesystem::create_directories(uncached / "chats");
    std::filesystem::copy_file(dir / "chats" / (kUser + ".db"), uncached / "chats" / (kUser + ".db"));
  }
  ~Filled() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(uncached);
  }
};

Filled& filled() {
  static Filled f;
  return f;
}

void BM_StoreAppendMany100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir("append");
    std::vector<std::string> batches;
    for (int c = 0; c < kConversations; ++c)
      for (int i = 0; i < kPerConversation; i += kBatch) batches.push_back(batch_text(c, i, kBatch));
    state.ResumeTiming();
    std::size_t b = 0;
    for (int c = 0; c < kConversations; ++c)
      for (int i = 0; i < kPerConversation; i += kBatch)
        benchmark::DoNotOptimize(store::chat_append_many(dir, kUser, conv_key(c), batches[b++]));
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConversations * kPerConversation);
}
BENCHMARK(BM_StoreAppendMany100k)->Unit(benchmark::kMillisecond)->Iterations(2);

// One chat_append command per message, as live messages arrive.
void BM_StoreAppendSingle(benchmark::State& state) {
  const auto dir = fresh_dir("single");
  int i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(store::chat_append(dir, kUser, "c1", message(1, i++).dump()));
  state.SetItemsProcessed(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreAppendSingle)->Unit(benchmark::kMicrosecond);

void BM_PlainAppend100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = fresh_dir("plain-append");
    {
      PlainDb plain(dir / "plain.db");
      state.ResumeTiming();
      for (int c = 0; c < kConversations; ++c)
        for (int i = 0; i < kPerConversation; i += kBatch) plain.append(conv_key(c), i, kBatch, c);
      state.PauseTiming();
    }
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kConversations * kPerConversation);
}
BENCHMARK(BM_PlainAppend100k)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StoreTail50(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(store::chat_tail(f.dir, kUser, conv_key(3), 50));
}
BENCHMARK(BM_StoreTail50)->Unit(benchmark::kMillisecond);

void BM_StoreBefore40(benchmark::State& state) {
  auto& f = filled();
  const auto before = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(store::chat_before(f.dir, kUser, conv_key(3), before, 40));
}
BENCHMARK(BM_StoreBefore40)->Arg(1000)->Arg(5000)->Arg(9960)->Unit(benchmark::kMillisecond);

void BM_OpenPerCommandTail50(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) {
    // The answer is built as chat_tail builds it; only the connection differs.
    auto db = store::open_chats_db(f.uncached, kUser);
    auto stmt = *db->prepare("SELECT body FROM msg WHERE conv=?1 ORDER BY ord DESC LIMIT ?2");
    stmt.bind(1, conv_key(3)).bind(2, std::int64_t{50});
    base::Json list = base::Json::array();
    while (*stmt.step()) {
      auto value = base::parse_json_text(stmt.column_text(0), &base::decode_json_value);
      if (value) list.push_back(std::move(*value));
    }
    std::reverse(list.begin(), list.end());
    benchmark::DoNotOptimize(base::write_json_value(list));
  }
}
BENCHMARK(BM_OpenPerCommandTail50)->Unit(benchmark::kMillisecond);

void BM_PlainTail50(benchmark::State& state) {
  auto& f = filled();
  for (auto _ : state) benchmark::DoNotOptimize(f.plain.tail(conv_key(3), 50));
}
BENCHMARK(BM_PlainTail50)->Unit(benchmark::kMillisecond);

// Queries: a word in every message (the page fills at once), one that matches nothing (the whole
// conversation is read), and one that sits only in member names and ids (the store skips them
// after the text check; the baseline's LIKE matches every row).
const char* kQueries[] = {"weather", "no such words", "gramId"};

void BM_StoreSearch(benchmark::State& state) {
  auto& f = filled();
  const std::string q = kQueries[state.range(0)];
  state.SetLabel(q);
  for (auto _ : state) benchmark::DoNotOptimize(store::chat_search(f.dir, kUser, conv_key(5), q, 80));
}
BENCHMARK(BM_StoreSearch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

void BM_PlainSearch(benchmark::State& state) {
  auto& f = filled();
  const std::string q = kQueries[state.range(0)];
  state.SetLabel(q);
  for (auto _ : state) benchmark::DoNotOptimize(f.plain.search(conv_key(5), q, 80));
}
BENCHMARK(BM_PlainSearch)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// Times of the search rows, read back from the reporter.
// The chat search's goal: every query within this many times the plain full scan.
constexpr double kSearchGoal = 2.0;
std::map<std::string, double> g_search_ms;

class SearchSummary : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      const std::string name = run.benchmark_name();
      if (name.starts_with("BM_StoreSearch") || name.starts_with("BM_PlainSearch"))
        g_search_ms[name.substr(3, 5) + " " + run.report_label] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace local_store_bench

int main(int argc, char** argv) {
  namespace lsb = local_store_bench;
  benchmark::Initialize(&argc, argv);
  lsb::SearchSummary reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto time = [](const std::string& key) {
    const auto it = lsb::g_search_ms.find(key);
    return it == lsb::g_search_ms.end() ? 0.0 : it->second;
  };
  const double full_scan = time("Plain no such words");
  bool within = full_scan > 0;
  for (const char* q : lsb::kQueries) {
    const double store = time(std::string("Store ") + q), plain = time(std::string("Plain ") + q);
    if (store <= 0 || plain <= 0 || full_scan <= 0) continue;
    within = within && store <= lsb::kSearchGoal * full_scan;
    std::printf(
        "chat search \"%s\": store %.3f ms, plain query %.3f ms (%.2fx), plain full scan %.3f ms (%.2fx)\n",
        q, store, plain, store / plain, full_scan, store / full_scan);
  }
  if (!lsb::g_search_ms.empty())
    std::printf("every query at most %.0fx the plain full scan: %s\n", lsb::kSearchGoal,
                within ? "met" : "NOT met");
  return 0;
}
