// The pieces of a persona bundle: the relative entry path rule, charter files, the bundle file
// readers and writer, and an expert written to and read back from its bundle directory.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/entry_path_check.hpp"
#include "agent/app/personas/bundle_charter.hpp"
#include "agent/app/personas/bundle_files.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "expert_rig.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::expert_bundle_test {
namespace {

namespace fs = std::filesystem;
using namespace expert_rig;

// The expected texts fix the order of the checks. The whole path is tested first: empty, then
// absolute, then drive prefix. The segments are then walked from the left, and the first bad one
// decides. So "con/../x" is refused for "con" but "../con" for "..". A leading "." is refused
// while an inner one, as in "a/./b.txt", is accepted. A backslash separates segments too, which
// makes "\x" absolute.
TEST(EntryPath, AcceptsAndRefusesWithTheMessageOfTheFirstFailedTest) {
  struct Case {
    std::string path;
    std::string expected;  // empty: accepted
  };
  // The cases come in pairs on either side of a boundary: "COM0" and "COM10" pass where "LPT1.log"
  // fails, and "C:x" is a drive prefix where "1:x" gets the colon message because a digit is no
  // drive letter.
  const std::vector<Case> cases = {
      {"skills/demo/SKILL.md", ""},
      {"a//b.txt", ""},
      {"a/./b.txt", ""},
      {"docs\\readme.md", ""},
      {"COM0", ""},
      {"COM10", ""},
      {"console.md", ""},
      {".con", ""},
      {"con-x", ""},
      {"", "空路径"},
      {"/etc/x", "「/etc/x」是绝对路径"},
      {"\\x", "「\\x」是绝对路径"},
      {"C:\\x", "「C:\\x」是绝对路径"},
      {"C:/x", "「C:/x」是绝对路径"},
      {"//server/share/x", "「//server/share/x」是绝对路径"},
      {"C:x", "「C:x」含盘符/UNC 前缀"},
      {"C:", "「C:」含盘符/UNC 前缀"},
      {"./a.md", "「./a.md」含非法路径段（.. / 根等）"},
      {"../a.md", "「../a.md」含非法路径段（.. / 根等）"},
      {"a/../../b", "「a/../../b」含非法路径段（.. / 根等）"},
      {"a/b:c.txt", "「a/b:c.txt」段「b:c.txt」含冒号（盘符/ADS）"},
      {"1:x", "「1:x」段「1:x」含冒号（盘符/ADS）"},
      {"con", "「con」段「con」是 Windows 保留名"},
      {"Con.txt", "「Con.txt」段「Con.txt」是 Windows 保留名"},
      {"docs/LPT1.log", "「docs/LPT1.log」段「LPT1.log」是 Windows 保留名"},
      {"aux.tar.gz", "「aux.tar.gz」段「aux.tar.gz」是 Windows 保留名"},
      {"con/../x", "「con/../x」段「con」是 Windows 保留名"},
      {"../con", "「../con」含非法路径段（.. / 根等）"},
      // A letter and a colon at the start is a drive prefix, before any segment is looked at.
      {"a:b/../c", "「a:b/../c」含盘符/UNC 前缀"},
      {"x/1:b/../c", "「x/1:b/../c」段「1:b」含冒号（盘符/ADS）"},
  };
  for (const auto& c : cases) {
    const auto checked = check_relative_entry_path(c.path);
    // An accepted path is turned into an empty string, so one comparison covers both outcomes and
    // checks the message in full.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.expected) << c.path;
  }
}

// The number after com or lpt must be a single digit from 1 to 9, so "com0" and "lpt10" are
// ordinary names. ".nul" is ordinary too, because the text before its first dot is empty.
TEST(EntryPath, DeviceNamesIgnoreCaseAndTheTextAfterTheFirstDot) {
  for (const char* name : {"con", "NUL", "com1", "Lpt9", "prn.x.y"})
    EXPECT_TRUE(windows_reserved_name(name)) << name;
  for (const char* name : {"com0", "con1", "lpt10", "", ".nul", "consul"})
    EXPECT_FALSE(windows_reserved_name(name)) << name;
  // Unlike windows_reserved_name, this check does not cut the name at a dot; it compares the whole
  // text, ignoring case.
  EXPECT_FALSE(is_device_name("con.txt"));
  EXPECT_TRUE(is_device_name("Aux"));
}

TEST(BundleCharter, ReadsTheFrontMatterByItsLineGrammar) {
  struct Case {
    std::string text;
    CharterFile expected;
  };
  // Builds an expected charter from the defaults plus the id "dflt", the same fallback id the loop
  // hands to the parser. A case therefore states just the fields its text should set, and a field
  // set by mistake fails the comparison.
  const auto with = [](auto&& set) {
    CharterFile c;
    c.id = "dflt";
    set(c);
    return c;
  };
  // Some rows fix what is dropped. A list item before any key is ignored, "Deny" with a capital
  // does not switch the mode, and comma-separated text without brackets is one tool name. An
  // indented "---" does not close the front matter, so the "body" after it never becomes the
  // prompt.
  const std::vector<Case> cases = {
      {"  plain prompt \n", with([](CharterFile& c) { c.prompt = "plain prompt"; })},
      {"\xEF\xBB\xBF\xEF\xBB\xBF---\nname: N\n---\nbody", with([](CharterFile& c) {
         // Both byte order marks have to be stripped before the opening "---" is seen; otherwise
         // the whole text would be read as a plain prompt.
         c.name = "N";
         c.prompt = "body";
       })},
      {"---\ntools: [read_file, bash]\n---\n", with([](CharterFile& c) {
         c.tools = {"read_file", "bash"};
       })},
      {"---\ntools:\n  - read_file\n  - bash\n---\n", with([](CharterFile& c) {
         c.tools = {"read_file", "bash"};
       })},
      {"---\ntools: read_file, bash\n---\n", with([](CharterFile& c) { c.tools = {"read_file, bash"}; })},
      {"---\ntools-mode: Deny\ntools: [x]\n---\n", with([](CharterFile& c) { c.tools = {"x"}; })},
      {"---\ntools-mode: deny\ntools: [x]\n---\n", with([](CharterFile& c) {
         c.tools = {"x"};
         c.deny_tools = true;
       })},
      {"---\nname:\n- Reviewer\n---\n", with([](CharterFile& c) { c.name = "Reviewer"; })},
      {"---\ntitle:\ntitle: second\n---\n", with([](CharterFile&) {})},
      {"---\n- stray\nname: a\n---\n", with([](CharterFile& c) { c.name = "a"; })},
      {"---\nname: a\n  ---\nbody\n", with([](CharterFile& c) { c.name = "a"; })},
      {"---\r\nid: m1\r\nmodel: gpt\r\nexpert: e\r\nagent:\r\n---   \r\n\r\n line one\r\nline two \r\n",
       with([](CharterFile& c) {
         // The id in the text beats the fallback, and the empty "agent:" line sets nothing. The
         // closing "---" may have trailing spaces. In the body CRLF becomes LF and both ends are
         // trimmed, while the line break in the middle stays.
         c.id = "m1";
         c.model = "gpt";
         c.expert = "e";
         c.prompt = "line one\nline two";
       })},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_charter_file(c.text, "dflt"), c.expected) << c.text;
}

// Rendering normalises values so that one key fits on one line: the name is trimmed and the
// newline in the brief becomes a space. What is read back equals the normalised charter, not the
// one passed in.
TEST(BundleCharter, RendersWhatItReadsBack) {
  CharterFile charter;
  charter.id = "m1";
  charter.name = " 审阅 ";
  charter.brief = "line\nbreak";
  charter.tools = {"read_file", "bash"};
  charter.deny_tools = true;
  charter.model = "";
  charter.expert = "e1";
  charter.prompt = "  Do it.  ";
  const std::string text = render_charter_file(charter);
  EXPECT_EQ(text,
            "---\nname: 审阅\nbrief: line break\ntools-mode: deny\ntools:\n  - read_file\n  - bash\nexpert: "
            "e1\nid: "
            "m1\n---\n\nDo it.\n");
  CharterFile back = charter;
  back.name = "审阅";
  back.brief = "line break";
  // The empty model was not written, so it comes back as unset and not as an empty string.
  back.model.reset();
  back.prompt = "Do it.";
  // The fallback "other" goes unused because the rendered text carries its own id.
  EXPECT_EQ(parse_charter_file(text, "other"), back);

  CharterFile bare;
  // With no tools to deny, the mode line is left out as well; an empty prompt adds neither the
  // blank line nor a body.
  bare.deny_tools = true;
  EXPECT_EQ(render_charter_file(bare), "---\n---\n");
}

// The stem is the text after the last "/" without a lower-case ".md". A backslash is no separator
// here, unlike in entry paths, so "a\b.md" keeps its backslash.
TEST(BundleFiles, StemsAndLenientAccessors) {
  EXPECT_EQ(bundle_file_stem("agents/x.md"), "x");
  EXPECT_EQ(bundle_file_stem("a/b/c.md"), "c");
  EXPECT_EQ(bundle_file_stem("x"), "x");
  EXPECT_EQ(bundle_file_stem("x.MD"), "x.MD");
  EXPECT_EQ(bundle_file_stem("a\\b.md"), "a\\b");

  // Values of the wrong type are passed over without an error: the 1 is dropped from the list, a
  // string read as a list gives an empty list, and a number read as a string gives an empty
  // string.
  const Json object = parse(R"({"list":["x",1,"y"],"n":3,"s":"t"})");
  EXPECT_EQ(json_str_list(object, "list"), (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(json_str_list(object, "s").empty());
  EXPECT_EQ(json_str_or_empty(object, "n"), "");
  EXPECT_EQ(json_str_or_empty(object, "s"), "t");
  EXPECT_EQ(json_str_or_empty(Json::array(), "s"), "");
}

TEST(BundleFiles, PruningRemovesOnlyLowerCaseMarkdownNotKept) {
  test_support::TempDir dir;
  for (const char* name : {"a.md", "b.md", "c.MD", "notes.txt"}) write_file(dir / "agents" / name, "x");
  // The names to keep are stems, without the ".md" ending.
  prune_charter_files(dir.path(), {"a"});
  EXPECT_TRUE(fs::exists(dir / "agents/a.md"));
  EXPECT_FALSE(fs::exists(dir / "agents/b.md"));
  EXPECT_TRUE(fs::exists(dir / "agents/c.MD"));
  EXPECT_TRUE(fs::exists(dir / "agents/notes.txt"));
  prune_charter_files(dir / "missing", {});  // nothing to list: nothing happens
}

TEST(BundleFiles, ReadersNameTheFileThatFailed) {
  test_support::TempDir dir;
  const auto manifest = read_expert_manifest(dir.path());
  ASSERT_FALSE(manifest);
  // Only the start is compared, since the reason from the system or the JSON parser follows the
  // name of the file.
  EXPECT_TRUE(manifest.error().starts_with("缺包清单（zel-expert/expert.json）：No such file or directory"))
      << manifest.error();
  write_file(dir / "zel-expert/expert.json", "{");
  EXPECT_TRUE(read_expert_manifest(dir.path()).error().starts_with("包清单无效：EOF while parsing"));
  write_file(dir / "meta.json", "[1,]");
  EXPECT_TRUE(read_bundle_meta(dir.path()).error().starts_with("档案头无效："))
      << read_bundle_meta(dir.path()).error();
  // Removing the malformed header moves the same reader from its "invalid" message to its
  // "missing" message.
  fs::remove(dir / "meta.json");
  EXPECT_TRUE(read_bundle_meta(dir.path()).error().starts_with("缺档案头（meta.json）："));
  EXPECT_TRUE(read_bundle_agent(dir.path(), "x").error().starts_with("章程文件 agents/x.md 读取失败："));

  ASSERT_TRUE(write_json_pretty_file(dir / "v.json", parse(R"({"b":[1,{}],"a":"x"})")));
  // Keys keep the order they were parsed in, "b" before "a". The indent is two spaces, an empty
  // object stays on one line, and no newline ends the file.
  EXPECT_EQ(read_file(dir / "v.json"), "{\n  \"b\": [\n    1,\n    {}\n  ],\n  \"a\": \"x\"\n}");
  // The writer does not create parent directories; a missing one is reported as an Io error.
  const auto refused = write_json_pretty_file(dir / "no/such/dir/v.json", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppErrorKind::Io);
}

// Fills the fields that the manifest, header and charter store, so a field lost on the way to disk
// or back shows up in the round trip.
ExpertProfile analyst() {
  ExpertProfile p;
  p.id = "analyst";
  p.name = "分析师";
  p.avatar = "📈";
  p.description = "看数据";
  p.tags = {"金融", "数据"};
  p.author = "我";
  p.version = "1.0.0";
  p.prompt = "你是分析师。";
  p.skills = {"a", "b"};
  p.connectors = {"db"};
  p.plugins = {"charts"};
  p.tools = ToolSelection{ToolSelection::Allow{{"read_file"}}};
  p.memory.scope = MemoryScope::Project;
  p.welcome_prompts = {"看看这个"};
  return p;
}

TEST(ExpertBundle, WritesTheLayoutAndReadsTheSameProfileBack) {
  test_support::TempDir dir;
  ExpertRegistry registry(dir / "experts");
  // No root means the registry's own experts directory; a workspace path sends the bundle to
  // .agents/experts under that path instead.
  ASSERT_TRUE(save_expert_bundle(registry, std::nullopt, analyst()));
  const fs::path bundle = dir / "experts/analyst";
  // The charter holds the bare prompt and a final newline, with no front matter; reading trims the
  // newline off again.
  EXPECT_EQ(read_file(bundle / "agents/analyst.md"), "你是分析师。\n");
  // The header's "name" is the id, while the visible name goes to "display_name". The avatar is
  // written here as "icon" and again in the manifest, and the tags are in both files too.
  EXPECT_EQ(read_file(bundle / "meta.json"), R"({
  "name": "analyst",
  "version": "1.0.0",
  "display_name": "分析师",
  "description": "看数据",
  "icon": "📈",
  "author": "我",
  "tags": [
    "金融",
    "数据"
  ]
})");
  // Parsing and writing compactly again takes the whitespace out of the comparison but still
  // checks the key order.
  const Json manifest = parse(read_file(bundle / "zel-expert/expert.json"));
  EXPECT_EQ(
      base::write_json_value(manifest),
      R"({"format":"zel-expert-bundle/1","type":"expert","profile":{"avatar":"📈","tags":["金融","数据"],)"
      R"("skills":["a","b"],"connectors":["db"],"plugins":["charts"],"welcome_prompts":["看看这个"],)"
      R"("tools":{"mode":"allow","names":["read_file"]},"memory":"project"},"agents":["agents/analyst.md"]})");
  const auto back = read_expert_bundle_dir(dir / "experts", "analyst");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, analyst());

  // Saving over the existing bundle must drop the keys of unset options, or the earlier tools and
  // memory would come back on the next read.
  ExpertProfile plain = analyst();
  plain.tools.reset();
  plain.memory.scope.reset();
  ASSERT_TRUE(save_expert_bundle(registry, std::nullopt, plain));
  const Json profile = parse(read_file(bundle / "zel-expert/expert.json"))["profile"];
  EXPECT_FALSE(profile.contains("tools"));
  EXPECT_FALSE(profile.contains("memory"));
}

TEST(ExpertBundle, SavingPrunesStaleChartersAndKeepsEverythingElse) {
  test_support::TempDir dir;
  ExpertRegistry registry(dir / "experts");
  const fs::path bundle = dir / "experts/analyst";
  // These files exist before the first save. The charter "old.md" goes because the bundle now
  // refers to analyst.md alone; pruning does not touch the text file beside it or the skills.
  write_file(bundle / "agents/old.md", "old");
  write_file(bundle / "agents/notes.txt", "notes");
  write_file(bundle / "skills/a/SKILL.md", "skill");
  ASSERT_TRUE(save_expert_bundle(registry, std::nullopt, analyst()));
  EXPECT_FALSE(fs::exists(bundle / "agents/old.md"));
  EXPECT_EQ(read_file(bundle / "agents/notes.txt"), "notes");
  EXPECT_EQ(read_file(bundle / "skills/a/SKILL.md"), "skill");

  ASSERT_TRUE(save_expert_bundle(registry, dir / "ws", analyst()));
  EXPECT_TRUE(fs::exists(dir / "ws/.agents/experts/analyst/agents/analyst.md"));
}

TEST(ExpertBundle, AnInvalidProfileIsRefusedBeforeAnyDirectoryIsMade) {
  test_support::TempDir dir;
  ExpertRegistry registry(dir / "experts");
  ExpertProfile p = analyst();
  // A name of blanks counts as empty. Validation has to run before any write, which the absent
  // experts directory confirms.
  p.name = "  ";
  const auto refused = save_expert_bundle(registry, std::nullopt, p);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (AppError{AppErrorKind::BadRequest, "名称不能为空"}));
  EXPECT_FALSE(fs::exists(dir / "experts"));
}

// A hand-made bundle: manifest and header texts, and charters by file name.
void make_bundle(const fs::path& dir, std::string_view manifest, std::string_view meta = R"({"name":"x"})",
                 std::vector<std::pair<std::string, std::string>> charters = {{"x.md", "p"}}) {
  write_file(dir / "zel-expert/expert.json", manifest);
  write_file(dir / "meta.json", meta);
  for (const auto& [name, text] : charters) write_file(dir / "agents" / name, text);
}

// Format and type must match exactly, so one trailing space in the format is refused. Of the
// agents list just the first entry counts: a leading 3 makes the list count as empty although "x"
// follows, and "y" may name a charter that does not exist.
TEST(ExpertBundle, ReadingRefusesBadManifestsAndIsLenientAboutTypes) {
  struct Case {
    std::string manifest;
    std::string expected;  // the reason, or "ok"
  };
  const std::string head = R"({"format":"zel-expert-bundle/1","type":"expert",)";
  const std::vector<Case> cases = {
      {R"({"format":"zel-expert-bundle/1 ","type":"expert","agents":["x"]})",
       "不是专家包清单（format/type 不符）"},
      {R"({"format":"zel-expert-bundle/1","type":"team","agents":["x"]})",
       "不是专家包清单（format/type 不符）"},
      {R"([1])", "不是专家包清单（format/type 不符）"},
      {head + R"("agents":[]})", "包清单 agents 引用为空"},
      {head + R"("profile":{}})", "包清单 agents 引用为空"},
      {head + R"("agents":[3,"x"]})", "包清单 agents 引用为空"},
      {head + R"("agents":["a/b/x.md","y"]})", "ok"},
      {head + R"("agents":["x"]})", "ok"},
      {head + R"("agents":["missing.md"]})", "章程文件 agents/missing.md 读取失败："},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    // The bundle holds a single charter, agents/x.md. The reference "a/b/x.md" still finds it
    // because the reader reduces a reference to its stem and looks in agents.
    make_bundle(dir / "x", c.manifest);
    const auto read = read_expert_bundle_dir(dir.path(), "x");
    EXPECT_TRUE((read ? std::string("ok") : read.error()).starts_with(c.expected)) << c.manifest;
  }

  test_support::TempDir dir;
  // Wrong types and unknown values in the profile read as unset and do not fail the bundle.
  // "Local" does not match a memory scope because the case differs, and the tools mode "some" is
  // dropped.
  make_bundle(
      dir / "x",
      head + R"("agents":["x"],"profile":{"avatar":"","tags":[1,"t"],"skills":"s","tools":{"mode":"some"},)" +
          R"("memory":"Local","extra":1}})",
      R"({"name":"x","display_name":"","icon":"i","author":7,"version":"2"})",
      {{"x.md", "---\nname: ignored\n---\n  body  \n"}});
  const auto read = read_expert_bundle_dir(dir.path(), "x");
  ASSERT_TRUE(read) << read.error();
  ExpertProfile expected;
  expected.id = "x";
  expected.name = "x";
  // The manifest's empty avatar gives way to the header's icon.
  expected.avatar = "i";
  expected.tags = {"t"};
  expected.version = "2";
  // Just the charter's body is used; the name in its front matter does not reach the profile.
  expected.prompt = "body";
  EXPECT_EQ(*read, expected);
}

// A character outside lower-case letters, digits, "-" and "_" becomes one "-", counted by
// character and not by byte: the two Chinese characters give two dashes. An empty name falls back
// to "expert".
TEST(ExpertBundle, SkillDirectoryNames) {
  EXPECT_EQ(expert_skill_dir_name("My Skill"), "-y--kill");
  EXPECT_EQ(expert_skill_dir_name("a-b_c9"), "a-b_c9");
  EXPECT_EQ(expert_skill_dir_name("技能"), "--");
  EXPECT_EQ(expert_skill_dir_name(""), "expert");
}

}  // namespace
}  // namespace agent::app::expert_bundle_test
