// The skill catalogue of 500 skills spread over three roots (workspace, user, plug-in), which lists
// the roots and reads and parses every SKILL.md on each call, beside a baseline of the same run
// that lists the same directories and reads each file and splits off its front matter plainly.
// Goal: at most 2 times the baseline's time.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/app/skills/skills_hub.hpp"

namespace agent_skills_bench {

constexpr int kSkills = 500;

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Fixture {
  std::filesystem::path dir;
  std::filesystem::path workspace;
  std::vector<std::filesystem::path> roots;
  std::shared_ptr<agent::app::SkillsHub> hub;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("tv-skills-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    workspace = dir / "ws";
    roots = {workspace / ".agents/skills", dir / "data/skills", dir / "plugins/acme/skills"};
    for (int i = 0; i < kSkills; ++i) {
      const std::string name = "skill-" + std::to_string(i);
      std::string body;
      for (int line = 0; line < 40; ++line)
        body += "第 " + std::to_string(line) + " 步：先读 references/guide.md，再按表格整理输出。\n";
      write_file(roots[static_cast<std::size_t>(i % 3)] / name / "SKILL.md",
                 "---\nname: " + name + "\ndescription: 凡用户提到报表、周报或数据整理即使用本技能，" +
                     "先问清口径再输出。\n---\n\n" + body);
    }
    std::filesystem::create_directories(dir / "config");
    hub = agent::app::SkillsHub::open(roots[1], dir / "config/skills.json", std::nullopt);
    hub->set_plugin_skill_roots({roots[2]});
    (void)hub->skills_catalogue(workspace, std::nullopt, false);  // seeds the user root once
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SkillsCatalogue(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto catalogue = f.hub->skills_catalogue(f.workspace, std::nullopt, false);
    if (catalogue.size() != kSkills + 3) state.SkipWithError("unexpected catalogue size");
    benchmark::DoNotOptimize(catalogue.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSkills));
}
BENCHMARK(BM_SkillsCatalogue)->Unit(benchmark::kMillisecond);

// The baseline: the same directories listed, each SKILL.md read whole and cut at its closing
// "---" line, nothing checked or parsed.
void BM_ReadAndSplitPlainly(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::vector<std::pair<std::string, std::string>> parts;
    for (const auto& root : f.roots) {
      for (const auto& entry : std::filesystem::directory_iterator(root)) {
        const int fd = ::open((entry.path() / "SKILL.md").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        std::string text;
        std::array<char, 8192> buffer;
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
          text.append(buffer.data(), static_cast<std::size_t>(n));
        ::close(fd);
        const auto close = text.find("\n---\n", 4);
        if (close == std::string::npos) continue;
        parts.emplace_back(text.substr(4, close - 4), text.substr(close + 5));
      }
    }
    if (parts.size() < kSkills) state.SkipWithError("unexpected file count");
    benchmark::DoNotOptimize(parts.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kSkills));
}
BENCHMARK(BM_ReadAndSplitPlainly)->Unit(benchmark::kMillisecond);

}  // namespace agent_skills_bench

BENCHMARK_MAIN();
