// The grep tool's search core against ripgrep on one generated tree: about 30 000 source-like
// files (some 300 MB, among them a few that are not valid UTF-8 and a few over 2 MB, which our
// search leaves out and ripgrep reads), generated once from a fixed seed under the build
// directory. The core runs with no early stop and counts matching lines, twice: plainly on one
// thread against `rg -j1 --no-ignore --hidden -L --no-messages -c`, and with its files searched in
// parallel (the helpers the grep tool asks for, on a pool of the machine's threads) against the
// same ripgrep with all threads. Warm cache, the engines interleaved, the median of five runs per
// pattern: a literal, an alternation of five words, a case-insensitive word and a Unicode `\w`
// pattern. Goals: the plain core at most 1.5 times `rg -j1`, the parallel core at most 1.0 times
// ripgrep with all threads. The core also checks every file with a matching line for valid UTF-8
// (such files give no records), which ripgrep does not; the line counts differ by the lines of the
// files the core leaves out, and the parallel core must count exactly what the plain one counts.
//
// The arguments of the other benchmarks (--benchmark_*) are accepted and ignored.
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/tools/grep_tool.hpp"
#include "agent/tools/regex_search.hpp"
#include "base/process.hpp"
#include "base/processors.hpp"

namespace search_bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kSeed = 39;
constexpr int kTopDirs = 20;
constexpr int kSubDirs = 15;
constexpr int kFilesPerDir = 100;  // 30 000 files
constexpr int kRounds = 5;
// The parallel core's goal: at most this share of rg's time with all its threads.
constexpr double kParallelGoal = 0.8;
constexpr const char* kStamp = ".search-bench-complete-v1";

const std::vector<std::string> kWords = {
    "let",     "const",    "fn",      "return", "if",      "else",    "for",     "while",    "match",
    "struct",  "impl",     "pub",     "use",    "mod",     "self",    "Self",    "value",    "result",
    "config",  "buffer",   "index",   "count",  "length",  "offset",  "path",    "name",     "items",
    "request", "response", "client",  "server", "session", "stream",  "handle",  "parse",    "format",
    "string",  "vector",   "option",  "error",  "Error",   "ERROR",   "warn",    "debug",    "trace",
    "unwrap",  "expect",   "clone",   "into",   "from",    "iter",    "map",     "filter",   "collect",
    "async",   "await",    "spawn",   "lock",   "mutex",   "channel", "sender",  "receiver", "timeout",
    "retry",   "backoff",  "cache",   "entry",  "key",     "node",    "tree",    "graph",    "edge",
    "变量",    "数据",     "处理",    "请求",   "错误",    "配置",    "用户",    "结果",     "ästhetik",
    "naïve",   "café",     "données", "größe",  "0",       "1",       "42",      "1024",     "true",
    "false",   "null",     "None",    "Some",   "Ok",      "Err",     "println", "log",      "info",
};
// Rarer words: the alternation and the literal look for them.
const std::vector<std::string> kRare = {"apricot",    "blueberry",          "cranberry",      "damson",
                                        "elderberry", "needle_in_haystack", "RequestHandler", "事件Handler"};
const std::vector<std::string> kExtensions = {".rs", ".ts", ".py", ".go", ".c", ".md"};

struct Tree {
  fs::path root;
  std::uint64_t bytes = 0;
  std::uint64_t files = 0;
};

std::string make_file(std::mt19937_64& random, std::size_t target) {
  std::string out;
  out.reserve(target + 256);
  std::uniform_int_distribution<std::size_t> word(0, kWords.size() - 1);
  std::uniform_int_distribution<std::size_t> rare(0, kRare.size() - 1);
  std::uniform_int_distribution<int> per_line(2, 12);
  std::uniform_int_distribution<int> indent(0, 4);
  std::uniform_int_distribution<int> percent(0, 999);
  const char* joints[] = {" ", " ", " ", ".", "(", ", ", " = ", "_", "::"};
  std::uniform_int_distribution<std::size_t> joint(0, std::size(joints) - 1);
  while (out.size() < target) {
    out.append(static_cast<std::size_t>(indent(random)) * 2, ' ');
    const int n = per_line(random);
    for (int k = 0; k < n; ++k) {
      if (k > 0) out += joints[joint(random)];
      out += percent(random) < 4 ? kRare[rare(random)] : kWords[word(random)];
    }
    out += percent(random) < 150 ? ";\r\n" : ";\n";
  }
  return out;
}

Tree generate(const fs::path& root) {
  Tree tree{root};
  const fs::path stamp = root / kStamp;
  if (fs::exists(stamp)) {
    std::ifstream in(stamp);
    in >> tree.files >> tree.bytes;
    if (tree.files > 0) return tree;
  }
  std::printf("generating the tree under %s ...\n", root.c_str());
  std::fflush(stdout);
  fs::remove_all(root);
  std::mt19937_64 random(kSeed);
  std::uniform_int_distribution<std::size_t> size(2'000, 18'000);
  for (int top = 0; top < kTopDirs; ++top) {
    for (int sub = 0; sub < kSubDirs; ++sub) {
      const fs::path dir = root / ("pkg" + std::to_string(top)) / ("mod" + std::to_string(sub));
      fs::create_directories(dir);
      for (int f = 0; f < kFilesPerDir; ++f) {
        const std::string ext = kExtensions[static_cast<std::size_t>(f) % kExtensions.size()];
        std::string content = make_file(random, size(random));
        const int serial = (top * kSubDirs + sub) * kFilesPerDir + f;
        if (serial % 6007 == 11)
          content.insert(content.size() / 2, "\xff\xfe broken \xc3\x28\n");  // not UTF-8
        if (serial % 6007 == 23) content = make_file(random, 2'500'000);     // over 2 MB
        std::ofstream(dir / ("file" + std::to_string(f) + ext), std::ios::binary) << content;
        tree.bytes += content.size();
        ++tree.files;
      }
    }
  }
  std::ofstream(stamp) << tree.files << " " << tree.bytes << "\n";
  return tree;
}

struct Run {
  double seconds = 0;
  std::uint64_t lines = 0;
};

// The plain core when `workers` is null, else the parallel one.
Run run_core(const Tree& tree, const agent::tools::LineRegex& regex,
             const agent::tools::SearchWorkers* workers) {
  std::uint64_t lines = 0;
  const agent::tools::GrepMatchFn count = [&](const std::string&, std::size_t, std::string_view) {
    ++lines;
    return true;
  };
  const auto start = Clock::now();
  auto done = workers != nullptr ? agent::tools::grep_search(tree.root.string(), regex, nullptr, nullptr,
                                                             "search_bench", count, *workers)
                                 : agent::tools::grep_search(tree.root.string(), regex, nullptr, nullptr,
                                                             "search_bench", count);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!done) std::fprintf(stderr, "core: %s\n", done.error().c_str());
  return {seconds, lines};
}

Run run_rg(const Tree& tree, const std::string& pattern, bool ignore_case, bool one_thread,
           const fs::path& out) {
  std::vector<std::string> argv = {"rg", "--no-ignore", "--hidden", "-L", "--no-messages", "-c"};
  if (one_thread) argv.insert(argv.begin() + 1, "-j1");
  if (ignore_case) argv.push_back("-i");
  argv.push_back("-e");
  argv.push_back(pattern);
  argv.push_back(tree.root.string());
  fs::remove(out);
  auto log = base::OutputLog::open_append(out);
  if (!log) return {};
  base::SpawnOptions options;
  options.argv = argv;
  options.stdout_mode = base::StdioMode::Log;
  options.stdout_log = &*log;
  const auto start = Clock::now();
  auto child = base::ChildProcess::spawn(options);
  if (!child) {
    std::fprintf(stderr, "rg: %s\n", child.error().message.c_str());
    return {};
  }
  (void)child->wait();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Run run{seconds, 0};
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const std::size_t colon = line.rfind(':');
    if (colon != std::string::npos) run.lines += std::stoull(line.substr(colon + 1));
  }
  return run;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

}  // namespace search_bench

int main() {
  namespace sb = search_bench;
  const sb::fs::path here = sb::fs::read_symlink("/proc/self/exe").parent_path();
  const sb::Tree tree = sb::generate(here / "search_bench_tree");
  const sb::fs::path rg_out = here / "search_bench_rg.out";
  const double megabytes = static_cast<double>(tree.bytes) / 1e6;
  std::printf("tree: %llu files, %.1f MB\n", static_cast<unsigned long long>(tree.files), megabytes);

  struct Pattern {
    const char* label;
    const char* text;
    bool ignore_case;
  };
  const Pattern patterns[] = {
      {"literal", "needle_in_haystack", false},
      {"alternation of five", "apricot|blueberry|cranberry|damson|elderberry", false},
      {"case-insensitive word", "timeout", true},
      {"unicode \\w", "\\w+Handler", false},
  };
  // Sized by the processors this process may use (as rg sizes itself), not the machine's count.
  const std::size_t processors = base::usable_processors();
  boost::asio::thread_pool pool(processors);
  const agent::tools::SearchWorkers workers{pool.get_executor(), agent::tools::default_grep_helpers()};
  std::printf("processors this process may use: %zu, helpers of the parallel core: %zu\n", processors,
              workers.helpers);
  // Warm the cache.
  sb::run_rg(tree, "warm", false, false, rg_out);
  std::printf("\n%-24s %10s %10s %7s %12s %10s %7s %24s  %s\n", "pattern", "core ms", "rg -j1 ms", "ratio",
              "parallel ms", "rg all ms", "ratio", "lines core/par/rg", "parallel goal <= 0.80");
  bool plain_within = true;
  bool parallel_within = true;
  bool same_lines = true;
  // SEARCH_BENCH_ONLY=<text> runs only the patterns whose label holds the text (for profiling).
  const char* only = std::getenv("SEARCH_BENCH_ONLY");
  for (const auto& p : patterns) {
    if (only != nullptr && std::string_view(p.label).find(only) == std::string_view::npos) continue;
    auto regex = agent::tools::LineRegex::compile(p.text, p.ignore_case);
    if (!regex) {
      std::fprintf(stderr, "%s: %s\n", p.text, regex.error().c_str());
      return 1;
    }
    std::vector<double> core, parallel, rg1, rg_all;
    sb::Run last_core, last_parallel, last_rg;
    for (int round = 0; round < sb::kRounds; ++round) {
      last_core = sb::run_core(tree, *regex, nullptr);
      core.push_back(last_core.seconds);
      last_rg = sb::run_rg(tree, p.text, p.ignore_case, true, rg_out);
      rg1.push_back(last_rg.seconds);
      last_parallel = sb::run_core(tree, *regex, &workers);
      parallel.push_back(last_parallel.seconds);
      rg_all.push_back(sb::run_rg(tree, p.text, p.ignore_case, false, rg_out).seconds);
    }
    const double c = sb::median(core), r = sb::median(rg1), pc = sb::median(parallel),
                 ra = sb::median(rg_all);
    plain_within = plain_within && c / r <= 1.5;
    parallel_within = parallel_within && pc / ra <= sb::kParallelGoal;
    same_lines = same_lines && last_core.lines == last_parallel.lines;
    std::printf("%-24s %10.1f %10.1f %7.2f %12.1f %10.1f %7.2f %8llu/%llu/%llu  %s\n", p.label, c * 1e3,
                r * 1e3, c / r, pc * 1e3, ra * 1e3, pc / ra, static_cast<unsigned long long>(last_core.lines),
                static_cast<unsigned long long>(last_parallel.lines),
                static_cast<unsigned long long>(last_rg.lines),
                pc / ra <= sb::kParallelGoal ? "met" : "not met");
  }
  std::printf("\nplain core at most 1.5 x rg -j1 on every pattern: %s\n", plain_within ? "met" : "NOT met");
  std::printf("parallel core at most %.1f x rg with all threads on every pattern: %s\n", sb::kParallelGoal,
              parallel_within ? "met" : "NOT met");
  std::printf("parallel core counts the plain core's lines: %s\n", same_lines ? "yes" : "NO");
  std::filesystem::remove(rg_out);
  return 0;
}
