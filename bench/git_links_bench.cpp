// The git tool's check of a git directory for links that git would write through, on a git
// directory holding 50 000 loose objects in the 256 fan-out folders, 2 000 branches with their
// logs and the usual files, generated at the start of the run in a temporary folder that the run
// removes at its end. Beside it, the same run
// times `find <git dir> -type l`, which lists the same tree for links the same way (by the kind
// the listing gives), and one start of git that only reads (`git rev-parse --git-dir`): every call
// of the tool starts git at least three times (the settings listing, the index listing and the
// call). Goal: the check costs at most 1.5 times the find. The check runs on the blocking pool.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/tools/git/git_places.hpp"

namespace git_links_bench {

namespace fs = std::filesystem;

constexpr int kObjects = 50000;
constexpr int kBranches = 2000;
// The run's temporary folder, made and removed by main.
fs::path scratch;

fs::path repository() { return scratch / "repository"; }

// The test repository; false when git could not make it.
bool make_repository() {
  const fs::path dir = repository();
  fs::create_directories(dir);
  if (std::system(("git init -q '" + dir.string() + "'").c_str()) != 0) return false;
  const fs::path git = dir / ".git";
  char name[64];
  for (int i = 0; i < kObjects; ++i) {
    std::snprintf(name, sizeof name, "objects/%02x/%038x", i % 256, i);
    const fs::path path = git / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  fs::create_directories(git / "logs/refs/heads");
  for (int i = 0; i < kBranches; ++i) {
    const std::string branch = "b" + std::to_string(i);
    std::ofstream(git / "refs/heads" / branch) << std::string(40, '0') << "\n";
    std::ofstream(git / "logs/refs/heads" / branch) << "log\n";
  }
  return true;
}

void GitDirLinkCheck(benchmark::State& state) {
  const fs::path git = repository() / ".git";
  for (auto _ : state) {
    auto refusal = agent::git_dir_link_refusal(git);
    benchmark::DoNotOptimize(refusal);
    if (refusal) state.SkipWithError(refusal->c_str());
  }
}
BENCHMARK(GitDirLinkCheck)->Unit(benchmark::kMillisecond);

void FindLinks(benchmark::State& state) {
  const std::string line = "find '" + (repository() / ".git").string() + "' -type l >/dev/null";
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) state.SkipWithError("find failed");
  }
}
BENCHMARK(FindLinks)->Unit(benchmark::kMillisecond);

void OneGitStart(benchmark::State& state) {
  const std::string line = "git -C '" + repository().string() + "' rev-parse --git-dir >/dev/null";
  for (auto _ : state) {
    if (std::system(line.c_str()) != 0) state.SkipWithError("git failed");
  }
}
BENCHMARK(OneGitStart)->Unit(benchmark::kMillisecond);

}  // namespace git_links_bench

int main(int argc, char** argv) {
  std::string pattern = (std::filesystem::temp_directory_path() / "git-links-bench.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("git_links_bench: no temporary folder");
    return 1;
  }
  git_links_bench::scratch = pattern;
  benchmark::Initialize(&argc, argv);
  int status = 0;
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    status = 1;
  } else if (!git_links_bench::make_repository()) {
    std::fprintf(stderr, "git_links_bench: git init failed\n");
    status = 1;
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(git_links_bench::scratch, ignored);
  return status;
}
