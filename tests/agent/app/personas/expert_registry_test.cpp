// The expert registry over the user and workspace expert directories, and expert packages:
// export, import and the skills a package carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_package.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "expert_rig.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::expert_registry_test {
namespace {

namespace fs = std::filesystem;
using namespace expert_rig;

// A minimal valid profile: the lists, tools and memory stay at their defaults, and a test sets the
// one thing it is about.
ExpertProfile expert(std::string id, std::string prompt = "你是专家。") {
  ExpertProfile p;
  p.id = std::move(id);
  p.name = "专家";
  p.description = "d";
  p.author = "我";
  p.version = "1.0.0";
  p.prompt = std::move(prompt);
  return p;
}

struct ExpertsFixture : ::testing::Test {
  test_support::TempDir dir;
  ExpertRegistry registry{dir / "experts"};
  fs::path ws = dir / "ws";

  // Without a root the expert goes to the user directory, with one to that workspace. The ASSERT
  // leaves just this helper when it fails, so the calling test would carry on.
  void save(const ExpertProfile& p, std::optional<fs::path> root = std::nullopt) {
    ASSERT_TRUE(save_expert_bundle(registry, root, p));
  }
};

using ExpertRegistryDirs = ExpertsFixture;

// An id starts with a lower-case letter and has at most 48 characters, as the lengths 48 and 49
// show. The prefix "subtask-" is reserved with its dash, so "subtask" and "subtaskx" are allowed.
// Device names are refused by the same rule as in entry paths: com1 is, com0 is not.
TEST(ExpertRegistry, TheIdRule) {
  for (const char* id : {"a", "a-b_c9", "subtaskx", "subtask", "com0", "con1", "lpt10"})
    EXPECT_TRUE(is_valid_expert_id(id)) << id;
  EXPECT_TRUE(is_valid_expert_id(std::string(48, 'a')));
  for (const char* id :
       {"", "subtask-x", "Abc", "9ab", "_ab", "a.b", "a b", "con", "nul", "com1", "lpt9", "é"})
    EXPECT_FALSE(is_valid_expert_id(id)) << id;
  EXPECT_FALSE(is_valid_expert_id(std::string(49, 'a')));
}

// The first failed check gives the answer. The case with both name and prompt blank shows that the
// name is tested before the prompt. The prompt may have 32768 characters here, 32 times 1024, and
// one more is refused. A blank plugin name is refused, but an empty skill name passes.
TEST(ExpertRegistry, ProfileChecksInOrder) {
  struct Case {
    std::function<void(ExpertProfile&)> change;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {[](ExpertProfile&) {}, std::nullopt},
      {[](ExpertProfile& p) { p.id = "Bad"; },
       "id「Bad」无效：小写字母开头，仅小写字母/数字/-/_，≤48 字符，且不用 Windows 保留名"},
      {[](ExpertProfile& p) {
         p.name = " ";
         p.prompt = " ";
       },
       "名称不能为空"},
      {[](ExpertProfile& p) { p.prompt = "\n"; }, "人设提示词不能为空"},
      {[](ExpertProfile& p) { p.prompt = std::string(32768, 'x'); }, std::nullopt},
      {[](ExpertProfile& p) { p.prompt = std::string(32769, 'x'); }, "人设提示词超过 32KB 上限"},
      {[](ExpertProfile& p) {
         p.plugins = {"good", " "};
       },
       "依赖插件名不能为空"},
      {[](ExpertProfile& p) { p.skills = {""}; }, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ExpertProfile p = expert("e");
    // Each case changes a fresh valid profile, so a refusal stems from that one change.
    cases[i].change(p);
    EXPECT_EQ(validate_expert_profile(p), cases[i].expected) << i;
  }
}

// The lookup has three kinds of answer. A malformed id is a BadRequest, nothing usable under the
// id is an empty optional, and a directory that cannot be read as a bundle is an Agent error.
// Callers can thus tell a damaged expert from an absent one.
TEST_F(ExpertRegistryDirs, LookupsAnswerNoneInvalidOrTheProfile) {
  EXPECT_EQ(get_user_expert(registry, "Bad").error(),
            (AppError{AppErrorKind::BadRequest, "专家 id「Bad」非法"}));
  EXPECT_EQ(*get_user_expert(registry, "ghost"), std::optional<ExpertProfile>());
  // A plain file under the id counts as absent, not as damaged.
  write_file(dir / "experts/plain", "a file, not a bundle");
  EXPECT_EQ(*get_user_expert(registry, "plain"), std::optional<ExpertProfile>());
  fs::create_directories(dir / "experts/broken");
  const auto broken = get_user_expert(registry, "broken");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, AppErrorKind::Agent);
  EXPECT_TRUE(
      broken.error().text.starts_with("专家档案「broken」无效：缺包清单（zel-expert/expert.json）："));
  save(expert("good"));
  EXPECT_EQ(*get_user_expert(registry, "good"), std::optional<ExpertProfile>(expert("good")));
}

TEST_F(ExpertRegistryDirs, AWorkspaceExpertShadowsTheUserExpertOfItsId) {
  // Both experts have the same id but live in separate directories, so neither save overwrites the
  // other.
  save(expert("pair", "user prompt"));
  save(expert("pair", "workspace prompt"), ws);
  save(expert("only-user"));
  EXPECT_EQ((*expert_ws_lookup(registry, ws, "pair"))->prompt, "workspace prompt");
  EXPECT_EQ((*get_user_expert(registry, "pair"))->prompt, "user prompt");
  // An id the workspace does not have falls through to the user directory.
  EXPECT_EQ((*expert_ws_lookup(registry, ws, "only-user"))->prompt, "你是专家。");
  EXPECT_EQ(*expert_ws_lookup(registry, ws, "ghost"), std::optional<ExpertProfile>());

  // Falling back here would run the user's prompt under an id the workspace has redefined, so the
  // error is passed on.
  fs::remove(ws / ".agents/experts/pair/meta.json");  // a broken workspace copy still shadows
  const auto broken = expert_ws_lookup(registry, ws, "pair");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("专家档案「pair」无效：缺档案头（meta.json）："));
}

TEST_F(ExpertRegistryDirs, ListingsKeepEveryDirectoryInByteOrder) {
  save(expert("b"));
  save(expert("a"));
  // In byte order upper case sorts before lower case, so "A" comes first. The stray text file is
  // not a directory and is not listed, which leaves four entries.
  fs::create_directories(dir / "experts/A");  // no manifest, and an id that breaks the rule
  write_file(dir / "experts/stray.txt", "x");
  ExpertProfile bad = expert("c");
  save(bad);
  // The blank prompt has to be written by hand, as saving would refuse such a profile.
  write_file(dir / "experts/c/agents/c.md", "  \n");  // the prompt is now blank

  const auto entries = list_local_experts(registry);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].profile.id, "A");
  // A bundle that cannot be read still gets an entry. Its id comes from the directory name, the
  // other profile fields stay empty, and the reason is kept in "invalid".
  EXPECT_TRUE(entries[0].invalid->starts_with("缺包清单"));
  EXPECT_EQ(entries[0].profile.name, "");
  EXPECT_EQ(entries[1], (ExpertEntry{expert("a"), "local", std::nullopt}));
  EXPECT_EQ(entries[2].profile.id, "b");
  EXPECT_EQ(entries[3].invalid, "人设提示词不能为空");
  // This bundle could be read and failed validation afterwards, so its name and other fields are
  // present beside the reason.
  EXPECT_EQ(entries[3].profile.name, "专家");

  const Json row = serialize_expert_entry(entries[3]);
  // The count includes "invalid", which is the last key and appears only when there is a reason.
  EXPECT_EQ(row.size(), 16u);
  EXPECT_EQ(row.back(), "人设提示词不能为空");
  EXPECT_FALSE(serialize_expert_entry(entries[1]).contains("invalid"));
  EXPECT_EQ(serialize_expert_entry(entries[1])["source"], "local");

  EXPECT_TRUE(list_workspace_experts(ws).empty());
  save(expert("w"), ws);
  EXPECT_EQ(list_workspace_experts(ws).at(0).profile.id, "w");
  // An experts directory that does not exist gives an empty list and no error.
  EXPECT_TRUE(list_local_experts(ExpertRegistry(dir / "missing")).empty());
}

TEST_F(ExpertRegistryDirs, WorkspaceExpertSkillDirectories) {
  save(expert("with-skills"), ws);
  save(expert("without"), ws);
  fs::create_directories(ws / ".agents/experts/with-skills/skills/s1");
  // A file called "skills" does not count; it has to be a directory.
  write_file(ws / ".agents/experts/without/skills", "not a directory");
  // The byte 0xff never occurs in UTF-8. The entry is left out even though it has a skills
  // directory.
  fs::create_directories(ws / ".agents/experts/\xff/skills");
  EXPECT_EQ(list_ws_expert_skill_dirs(ws),
            (std::vector<ExpertSkillRoot>{{"with-skills", ws / ".agents/experts/with-skills/skills"}}));
  EXPECT_TRUE(list_ws_expert_skill_dirs(dir / "nowhere").empty());

  set_expert_ws_roots(registry, {{"/canon/ws", ws}});
  EXPECT_EQ(registry.ws_roots(), (std::vector<RegisteredWorkspaceRoot>{{"/canon/ws", ws}}));
}

// Removing a user expert reads it first, because the answer lists its skills. If that read fails,
// nothing is deleted.
TEST_F(ExpertRegistryDirs, RemovalAnswersTheSkillsAndKeepsAnUnreadableUserExpert) {
  ExpertProfile p = expert("gone");
  p.skills = {"s1", "s2"};
  save(p);
  EXPECT_EQ(remove_expert_default(registry, "gone"), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_FALSE(fs::exists(dir / "experts/gone"));
  EXPECT_EQ(remove_expert_default(registry, "gone").error(),
            (AppError{AppErrorKind::NotFound, "专家 'gone'"}));
  EXPECT_EQ(remove_expert_default(registry, "Gone").error().text, "专家 id「Gone」非法");

  fs::create_directories(dir / "experts/broken");
  EXPECT_EQ(remove_expert_default(registry, "broken").error().kind, AppErrorKind::Agent);
  EXPECT_TRUE(fs::exists(dir / "experts/broken"));

  // Sets up a user entry that is a link to a bundle elsewhere. Deleting through the link would
  // destroy files outside the experts directory.
  save(expert("target"), dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere/.agents/experts/target", dir / "experts/linked");
  EXPECT_TRUE(remove_expert_default(registry, "linked"));  // the link goes, what it points to stays
  // The status is taken from the link itself and does not follow it to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "experts/linked")));
  EXPECT_TRUE(fs::exists(dir / "elsewhere/.agents/experts/target/meta.json"));

  // Removal in a workspace is more tolerant: an unreadable bundle is deleted all the same and
  // answers with no skills. A second removal finds nothing and is NotFound.
  fs::create_directories(ws / ".agents/experts/broken");
  EXPECT_EQ(remove_expert_in_root(registry, ws, "broken"), std::vector<std::string>());
  EXPECT_FALSE(fs::exists(ws / ".agents/experts/broken"));
  EXPECT_EQ(remove_expert_in_root(registry, ws, "broken").error().kind, AppErrorKind::NotFound);
}

// --- packages

using ExpertPackage = ExpertsFixture;

// The profile uses a prompt of two lines, a deny list and the Local scope, values whose stored
// form could easily change on the way. Comparing the file trees finds differences that two equal
// profiles would hide.
TEST_F(ExpertPackage, ExportRemoveImportGivesTheSameBundleByteForByte) {
  ExpertProfile p = expert("round", "第一行\n第二行");
  p.skills = {"a", "b"};
  p.tools = ToolSelection{ToolSelection::Deny{{"bash"}}};
  p.memory.scope = MemoryScope::Local;
  save(p);
  const auto before = tree(dir / "experts/round");
  const auto package = export_expert_bundle(registry, "round");
  ASSERT_TRUE(package);
  // The first 54 characters are enough to fix the order of the leading keys: format, type,
  // profile.
  EXPECT_EQ(base::write_json_value(*package).substr(0, 54),
            R"({"format":"zel-expert-bundle/1","type":"expert","profi)");
  // The profile names the skills "a" and "b", but the bundle has no skill files on disk, so the
  // package carries none.
  EXPECT_EQ((*package)["files"], Json::object());
  EXPECT_EQ((*package)["profile"].size(), 14u);
  ASSERT_TRUE(remove_expert_default(registry, "round"));

  const auto imported = import_expert_bundle(registry, *package, false);
  ASSERT_TRUE(imported);
  EXPECT_EQ(imported->id, "round");
  EXPECT_TRUE(imported->notes.empty());
  EXPECT_EQ(tree(dir / "experts/round"), before);
  EXPECT_EQ(*get_user_expert(registry, "round"), std::optional<ExpertProfile>(p));

  EXPECT_EQ(export_expert_bundle(registry, "ghost").error(),
            (AppError{AppErrorKind::NotFound, "专家 'ghost'"}));
  // Export looks in the user directory alone, so an expert known just to a workspace is not found.
  save(expert("ws-only"), ws);
  EXPECT_EQ(export_expert_bundle(registry, "ws-only").error().kind, AppErrorKind::NotFound);
}

// The cases run against a stored expert of the same id. A wrong format, type or profile is
// reported before the duplicate is noticed, and only the unchanged package gets that far.
TEST_F(ExpertPackage, ImportRefusesWrongPackagesAndDuplicates) {
  save(expert("dup"));
  write_file(dir / "experts/dup/skills/s/SKILL.md", "kept");
  const Json good = *export_expert_bundle(registry, "dup");
  struct Case {
    std::function<void(Json&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {[](Json& j) { j["type"] = "team"; }, "不是有效的专家包（format/type 不符）"},
      {[](Json& j) { j["format"] = "zel-expert-bundle/2"; }, "不是有效的专家包（format/type 不符）"},
      {[](Json& j) { j.erase("profile"); }, "包内专家档案无效："},
      {[](Json& j) { j["profile"].erase("prompt"); }, "包内专家档案无效：missing field `prompt`"},
      {[](Json&) {}, "DUPLICATE:dup"},
  };
  const auto before = tree(dir / "experts");
  for (const auto& c : cases) {
    // Works on a copy, so the change of one case does not leak into the next.
    Json package = good;
    c.change(package);
    const auto refused = import_expert_bundle(registry, package, false);
    ASSERT_FALSE(refused) << c.expected;
    EXPECT_EQ(refused.error().kind, AppErrorKind::BadRequest);
    EXPECT_TRUE(refused.error().text.starts_with(c.expected)) << refused.error().text;
  }
  EXPECT_EQ(tree(dir / "experts"), before);

  Json changed = good;
  changed["profile"]["name"] = "新名";
  // Overwriting replaces the profile, while the skill file in the bundle is still there with its
  // text.
  ASSERT_TRUE(import_expert_bundle(registry, changed, true));
  EXPECT_EQ((*get_user_expert(registry, "dup"))->name, "新名");
  EXPECT_EQ(read_file(dir / "experts/dup/skills/s/SKILL.md"), "kept");
}

// The limit is inclusive and is measured on the compact JSON, keys and punctuation included. The
// package is first measured with an empty pad; each "x" then adds exactly one byte, since it needs
// no escaping. So the first package lands on the limit and the second is one byte above it.
TEST_F(ExpertPackage, ThePackageSizeLimitCountsTheWholeCompactPackage) {
  Json package = *base::parse_json_text(
      R"({"format":"zel-expert-bundle/1","type":"expert","profile":{"id":"big","name":"n","prompt":"p"},"files":{"pad":""}})",
      base::decode_json_value);
  const std::size_t base_size = base::write_json_value(package).size();
  package["files"]["pad"] = std::string(kMaxExpertPackageBytes - base_size, 'x');
  ASSERT_EQ(base::write_json_value(package).size(), kMaxExpertPackageBytes);
  EXPECT_TRUE(import_expert_bundle(registry, package, false));

  package["files"]["pad"] = std::string(kMaxExpertPackageBytes - base_size + 1, 'x');
  // The id "big" is stored by now, so overwrite is set to keep a duplicate refusal from hiding the
  // size refusal.
  EXPECT_EQ(import_expert_bundle(registry, package, true).error(),
            (AppError{AppErrorKind::BadRequest, "专家包超过 2MB 上限"}));
}

// A skill in the package replaces its whole directory, so "a/stale.md" disappears, while "old",
// which the package does not mention, stays. Keys outside "skills/" are ignored, and so is
// "skills/c", which names no file inside a skill. The backslash in the last key becomes a
// directory level.
TEST_F(ExpertPackage, SkillFilesAreGroupedByName) {
  save(expert("host"));
  write_file(dir / "experts/host/skills/old/SKILL.md", "untouched");
  write_file(dir / "experts/host/skills/a/stale.md", "replaced");
  const Json files = parse(R"({"skills/a/SKILL.md":"A","skills/a/ref/notes.md":"N","skills/b/SKILL.md":"B",)"
                           R"("agents/x.md":"X","skills/c":"C","skills/My Skill/SKILL.md":"M",)"
                           R"("skills/w/docs\\x.md":"W"})");
  // Counts skills, not files: a, b, My Skill and w make four, although five files are written.
  EXPECT_EQ(install_expert_bundle_files(registry, "host", files), std::size_t{4});
  EXPECT_EQ(tree(dir / "experts/host/skills"), (std::map<std::string, std::string>{
                                                   {"-y--kill/SKILL.md", "M"},
                                                   {"a/SKILL.md", "A"},
                                                   {"a/ref/notes.md", "N"},
                                                   {"b/SKILL.md", "B"},
                                                   {"old/SKILL.md", "untouched"},
                                                   {"w/docs/x.md", "W"},
                                               }));
  // With no skill files to install, the id is not checked at all and the answer is zero; the next
  // line gives the same id real files and is refused.
  EXPECT_EQ(install_expert_bundle_files(registry, "Bad Id", parse(R"({"agents/x.md":"X"})")), std::size_t{0});
  EXPECT_EQ(install_expert_bundle_files(registry, "Bad Id", files).error().text, "专家 id「Bad Id」非法");
}

TEST_F(ExpertPackage, ARefusedPackageChangesNothingOnDisk) {
  struct Case {
    std::string files;
    std::string expected;
  };
  // Each package starts with a valid new version of "keep", so installing skill by skill would
  // already have changed it before the bad key is met. The whole package must therefore be checked
  // before the first write. "a b" and "a.b" clash because both become the directory "a-b". The
  // path after the skill name follows the entry path rule, so "skills/a//etc/x" leaves the
  // absolute "/etc/x".
  const std::vector<Case> cases = {
      {R"({"skills/keep/SKILL.md":"new","skills//SKILL.md":"x"})",
       "随包技能「」文件键非法：「skills//SKILL.md」技能名为空"},
      {R"({"skills/keep/SKILL.md":"new","skills/a b/SKILL.md":"1","skills/a.b/SKILL.md":"2"})",
       "随包技能「a.b」文件键非法：「skills/a.b/SKILL.md」与技能「a b」同落目录 skills/a-b"},
      {R"({"skills/keep/SKILL.md":"new","skills/x/../x":"1"})",
       "随包技能「x」文件键非法：「../x」含非法路径段（.. / 根等）"},
      {R"({"skills/keep/SKILL.md":"new","skills/a//etc/x":"1"})",
       "随包技能「a」文件键非法：「/etc/x」是绝对路径"},
      {R"({"skills/keep/SKILL.md":"new","skills/a/docs/nul.txt":"1"})",
       "随包技能「a」文件键非法：「docs/nul.txt」段「nul.txt」是 Windows 保留名"},
      {R"({"skills/keep/SKILL.md":"new","skills/a/SKILL.md":7})",
       "随包技能「a」文件 SKILL.md 内容不是字符串"},
      {R"({"skills/keep/SKILL.md":"new","skills/a/":"1"})", "随包技能「a」文件键非法：空路径"},
  };
  save(expert("host"));
  write_file(dir / "experts/host/skills/keep/SKILL.md", "old");
  // A second file in "keep" shows whether its directory was cleared, even if SKILL.md had been put
  // back.
  write_file(dir / "experts/host/skills/keep/ref.md", "old ref");
  const auto before = tree(dir / "experts/host");
  for (const auto& c : cases) {
    const auto refused = install_expert_bundle_files(registry, "host", parse(c.files));
    ASSERT_FALSE(refused) << c.files;
    EXPECT_EQ(refused.error(), (AppError{AppErrorKind::BadRequest, c.expected}));
    EXPECT_EQ(tree(dir / "experts/host"), before) << c.files;
  }
}

}  // namespace
}  // namespace agent::app::expert_registry_test
