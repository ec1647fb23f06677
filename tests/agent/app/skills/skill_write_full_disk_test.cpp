// save_skill's update on a disk that cannot hold the new text: the old skill stays whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>

#include <cerrno>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/app/skills/skill_tools.hpp"
#include "skills_fixture.hpp"

namespace agent::app::skills_test {
namespace {

// A folder where files cannot grow past a few kilobytes: a small tmpfs mounted there when this
// process may mount one (root), else a limit on the size of the files this process writes.
class SmallDisk {
 public:
  explicit SmallDisk(const std::filesystem::path& where) : where_(where) {
    std::filesystem::create_directories(where_);
    mounted_ = ::mount("tmpfs", where_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16k") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    if (limited_) {
      ::setrlimit(RLIMIT_FSIZE, &saved_);
      ::signal(SIGXFSZ, SIG_DFL);
    }
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Fills what is left: a tmpfs up to its last block, or no file may grow past `bytes` from now on.
  void fill(std::size_t bytes) {
    if (mounted_) {
      std::ofstream filler(where_ / "filler", std::ios::binary);
      const std::string block(512, 'f');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
      return;
    }
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit small = saved_;
    small.rlim_cur = bytes;
    limited_ = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit saved_{};
};

TEST(SkillWriteFullDisk, AnUpdateThatDoesNotFitKeepsTheOldSkill) {
  test_support::TempDir dir;
  SmallDisk disk(dir / "small");
  std::filesystem::create_directories(dir / "config");
  auto hub = SkillsHub::open(dir / "small/skills", dir / "config/skills.json", dir / "home/.agents/skills");
  const std::string old_body = "Summarise the week.";
  ASSERT_TRUE(save_skill(*hub, Json{{"action", "create"}, {"name", "weekly"}, {"body", old_body}}).ok);
  const auto skill_file = dir / "small/skills/weekly/SKILL.md";
  const std::string old_text = read_file(skill_file);

  disk.fill(old_text.size() + 64);
  const auto out =
      save_skill(*hub, Json{{"action", "update"}, {"name", "weekly"}, {"body", std::string(20480, 'n')}});
  EXPECT_FALSE(out.ok) << (disk.mounted() ? "tmpfs" : "file size limit");
  EXPECT_TRUE(out.value["error"].get<std::string>().starts_with("save_skill: ")) << out.value.dump();
  EXPECT_EQ(read_file(skill_file), old_text);
  // Nothing half-written is left beside it.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(skill_file.parent_path()))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"SKILL.md"});
}

}  // namespace
}  // namespace agent::app::skills_test
