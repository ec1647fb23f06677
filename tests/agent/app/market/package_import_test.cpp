// Expert, team and plug-in packages read into market entries: the table of hostile and ordinary
// zips through the plug-in reader, the expert reader's manifest, name and profile rules, and the
// entry fields each reader takes from the manifest and meta.json.
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/market/package_import.hpp"
#include "agent/office/office_fixtures.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::package_import_test {
namespace {

namespace fs = std::filesystem;
using base::Json;
using office_test::Members;

// Gives an empty string for a successful read, so one comparison covers both outcomes. A failure
// with an empty message would look like success, so expected texts have to be non-empty.
std::string error_of(const std::expected<ImportedPackage, std::string>& read) {
  return read ? std::string() : read.error();
}

// Lists the keys of the payload's "files" object without sorting them, so the expected lists below
// also fix their order. A payload without that object makes at() throw, which fails the test.
std::vector<std::string> file_keys(const ImportedPackage& package) {
  std::vector<std::string> keys;
  for (const auto& [key, text] : package.entry.payload.at("files").items()) keys.push_back(key);
  return keys;
}

// Names the skill folder skills/a, which most rows below do not contain. Those rows are still
// read, so the reader does not hold this list against the files in the package.
const std::string kManifest = R"({"name":"demo","version":"1.2.0","skills":["skills/a"]})";

TEST(PackageImport, PluginZipTable) {
  test_support::TempDir dir;
  struct Case {
    std::string label;
    Members members;
    std::string error;                    // empty: read
    std::vector<std::string> files = {};  // when read
    std::vector<std::string> skipped = {};
  };
  // In the nested row the root is outer/inner/: a.md loses that prefix, and outer/top.md, lying
  // above the root, is neither kept nor reported as skipped. With both manifest names in folder p,
  // the expected name demo shows that zel-plugin/plugin.json is the one used, though both files
  // are kept. The __MACOSX member holds a byte that is not UTF-8 and causes no error, so it is
  // dropped before the text check. " Demo " is trimmed first and then refused for its capital
  // letter.
  const std::vector<Case> cases = {
      {"plain",
       {{"zel-plugin/plugin.json", kManifest}, {"skills/a/SKILL.md", "x"}, {"logo.png", "p"}},
       "",
       {"skills/a/SKILL.md", "zel-plugin/plugin.json"},
       {"logo.png"}},
      {"nested bundle root",
       {{"outer/inner/zel-plugin/plugin.json", kManifest}, {"outer/inner/a.md", "x"}, {"outer/top.md", "y"}},
       "",
       {"a.md", "zel-plugin/plugin.json"}},
      {"second manifest name",
       {{".claude-plugin/plugin.json", kManifest}},
       "",
       {".claude-plugin/plugin.json"}},
      {"both names in one folder is one candidate",
       {{"p/.claude-plugin/plugin.json", R"({"name":"other"})"}, {"p/zel-plugin/plugin.json", kManifest}},
       "",
       {".claude-plugin/plugin.json", "zel-plugin/plugin.json"}},
      {"two bundle roots",
       {{"a/zel-plugin/plugin.json", kManifest}, {"b/zel-plugin/plugin.json", kManifest}},
       "包里发现多个插件清单，无法确定要安装哪一个——请解压后只保留一个插件再导入"},
      {"no manifest",
       {{"readme.md", "x"}},
       "不是插件包：根目录与一层子目录里都没有插件清单 zel-plugin/plugin.json"},
      {"parent segment",
       {{"zel-plugin/plugin.json", kManifest}, {"../x.md", "x"}},
       "zip 内路径「../x.md」非法：「../x.md」含非法路径段（.. / 根等）"},
      {"drive prefix",
       {{"zel-plugin/plugin.json", kManifest}, {"C:x", "x"}},
       "zip 内路径「C:x」非法：「C:x」含盘符/UNC 前缀"},
      {"mac metadata skipped",
       {{"zel-plugin/plugin.json", kManifest}, {"__MACOSX/._x.md", "\xff"}},
       "",
       {"zel-plugin/plugin.json"}},
      {"not UTF-8",
       {{"zel-plugin/plugin.json", kManifest}, {"notes.txt", "ok\xff"}},
       "zip 内文件「notes.txt」不是 UTF-8 文本——插件包只收录文本文件"},
      {"bad name",
       {{"zel-plugin/plugin.json", R"({"name":" Demo "})"}},
       "插件清单的 name「Demo」非法——须为小写字母、数字、下划线或连字符，长度不超过 64"},
      {"manifest not JSON", {{"zel-plugin/plugin.json", "{"}}, "插件清单不是合法 JSON："},
      {"only folders", {{"a/", ""}, {"b/c/", ""}}, "插件包是空的"},
  };
  for (const auto& c : cases) {
    // One path serves all rows, so each write has to replace the previous archive whole; a member
    // left from an earlier row would change the result of the next.
    const fs::path zip = dir / "case.zip";
    office_test::write_zip(zip, c.members);
    const auto read = read_plugin_package(zip);
    if (!c.error.empty()) {
      // Compares the start of the message only, because some go on with the parser's own words, as
      // after "插件清单不是合法 JSON：". A package that is read by mistake yields an empty string, which
      // starts with none of these texts, so the row still fails.
      EXPECT_TRUE(error_of(read).starts_with(c.error)) << c.label << ": " << error_of(read);
      continue;
    }
    // A fatal check, since the lines after it dereference read; one unreadable row therefore ends
    // the whole table.
    ASSERT_TRUE(read) << c.label << ": " << read.error();
    EXPECT_EQ(read->entry.name, "demo") << c.label;
    EXPECT_EQ(file_keys(*read), c.files) << c.label;
    EXPECT_EQ(read->skipped, c.skipped) << c.label;
  }
}

TEST(PackageImport, HostileZipsAreRefusedAtTheirBound) {
  test_support::TempDir dir;
  // 65 MiB of one letter, declared as 1 KiB: a few dozen KiB on disk.
  const fs::path bomb = dir / "bomb.zip";
  office_test::write_zip(bomb,
                         {{"zel-plugin/plugin.json", kManifest}, {"big.md", std::string(65u << 20, 'a')}});
  // Works on the finished archive, so it has to follow write_zip. The header now claims 1024 bytes
  // for a member of 65 MiB, so a check of declared sizes alone would let it pass and the refusal
  // has to come while the member is being read.
  office_test::patch_declared_sizes(bomb, 1024);
  // Proves the fixture itself: the archive stays under 1 MiB, so no limit on the size of the zip
  // file can be what refuses it.
  EXPECT_LT(fs::file_size(bomb), 1u << 20);
  const std::string bomb_error = error_of(read_plugin_package(bomb));
  EXPECT_TRUE(bomb_error.starts_with("zip 内文件「big.md」读取失败：")) << bomb_error;

  // The manifest and 11,000 empty members make 11,001 entries, above the limit of 10,000. They
  // hold next to no text, so the bound on text cannot be the one that trips.
  Members many{{"zel-plugin/plugin.json", kManifest}};
  for (int i = 0; i < 11'000; ++i) many.emplace_back("f" + std::to_string(i) + ".bin", "");
  office_test::write_zip(dir / "many.zip", many);
  // The expert reader is given a package with only a plug-in manifest, yet reports the entry
  // count. The count is thus checked before any manifest is looked for.
  EXPECT_EQ(error_of(read_expert_package(dir / "many.zip")), "插件包超出大小上限：条目超过 10000 个");
}

// Gives the plug-in reader a folder instead of a zip; the same function takes both and picks the
// walk by the path.
TEST(PackageImport, FolderPackageSkipsLinksAndBuildOutput) {
  test_support::TempDir dir;
  const fs::path root = dir / "pkg";
  test_support::write_file(root / "zel-plugin" / "plugin.json", kManifest);
  test_support::write_file(root / "node_modules" / "m" / "index.js", "x");
  test_support::write_file(dir / "outside.md", "secret");
  // The target is valid text and the link ends in .md, so link.md would appear among the files if
  // links were followed. The same goes for index.js if node_modules were entered.
  fs::create_symlink(dir / "outside.md", root / "link.md");
  const auto read = read_plugin_package(root);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(file_keys(*read), std::vector<std::string>{"zel-plugin/plugin.json"});
}

TEST(PackageImport, PluginEntryFieldsComeFromMetaThenManifest) {
  test_support::TempDir dir;
  // Has no version, so both reads below have to fall back to 0.0.0, and no display_name, so the
  // first read falls back to the name.
  const Json manifest = {{"name", "demo"}, {"description", "from manifest"}, {"author", "m"}};
  office_test::write_zip(dir / "bare.zip",
                         {{"zel-plugin/plugin.json", manifest.dump()}, {"config.json", "{}"}});
  auto bare = read_plugin_package(dir / "bare.zip");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->entry.market, "local");
  EXPECT_EQ(bare->entry.type, "plugin");
  EXPECT_EQ(bare->entry.version, "0.0.0");
  EXPECT_EQ(bare->entry.display_name, "demo");
  EXPECT_EQ(bare->entry.description, "from manifest");
  EXPECT_EQ(bare->entry.author, "m");
  // The manifest goes into the payload unchanged; the fallback values for version and display name
  // are set on the entry and not written back into it.
  EXPECT_EQ(bare->entry.payload.at("manifest"), manifest);
  EXPECT_EQ(file_keys(*bare), std::vector<std::string>{"zel-plugin/plugin.json"});  // config.json dropped

  // The description also stands in the manifest with another text, so the value read tells which
  // source wins: the metadata. The number among the tags is left out and the strings around it
  // keep their order.
  const Json meta = {{"display_name", "演示"}, {"version", "9.9.9"},    {"description", "meta"},
                     {"icon", "i.png"},        {"tags", {"a", 1, "b"}}, {"category", "tools"}};
  office_test::write_zip(dir / "meta.zip",
                         {{"zel-plugin/plugin.json", manifest.dump()}, {"meta.json", meta.dump()}});
  auto with_meta = read_plugin_package(dir / "meta.zip");
  ASSERT_TRUE(with_meta) << with_meta.error();
  EXPECT_EQ(with_meta->entry.version, "0.0.0");  // the metadata's version is not the plug-in's
  EXPECT_EQ(with_meta->entry.display_name, "演示");
  EXPECT_EQ(with_meta->entry.description, "meta");
  EXPECT_EQ(with_meta->entry.icon, "i.png");
  EXPECT_EQ(with_meta->entry.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(with_meta->entry.category, "tools");
}

// A null agents argument means the key is left out of the manifest altogether. A braced list of
// strings at the call becomes a Json array, and a braced key and value pair becomes an object.
Json expert_manifest(Json profile, Json agents = Json()) {
  Json manifest = {{"format", "zel-expert-bundle/1"}, {"type", "expert"}, {"profile", std::move(profile)}};
  if (!agents.is_null()) manifest["agents"] = std::move(agents);
  return manifest;
}

TEST(PackageImport, ExpertPackageRules) {
  test_support::TempDir dir;
  // Valid metadata shared by the rows whose fault lies elsewhere, so that the name rule is not
  // what refuses them.
  const std::string meta = R"({"name":"writer","display_name":"写手","version":"2.0.0"})";
  struct Case {
    std::string label;
    Members members;
    std::string error;
  };
  // A missing meta.json and an unparsable one end in the same message: both leave the name empty,
  // and the empty name breaks the name rule. The type is compared with its case, so "Expert" is
  // refused. A prompt of two spaces counts as empty, and a role file that is not in the package
  // adds nothing, which leaves no persona. The row with two manifests holds bare "{}" objects and
  // still gets the message about several manifests, so the root is settled before the format is
  // checked.
  const std::vector<Case> cases = {
      {"manifest not JSON",
       {{"zel-expert/expert.json", "["}, {"meta.json", meta}},
       "专家清单不是合法 JSON："},
      {"format missing",
       {{"zel-expert/expert.json", "{}"}, {"meta.json", meta}},
       "专家清单缺 zel-expert-bundle/1 包格式声明"},
      {"type wrong",
       {{"zel-expert/expert.json", R"({"format":"zel-expert-bundle/1","type":"Expert"})"},
        {"meta.json", meta}},
       "专家清单 type 须为 expert 或 team"},
      {"no meta.json",
       {{"zel-expert/expert.json", expert_manifest({{"prompt", "p"}}).dump()}},
       "专家包 meta.json 的 name「」非法——须为小写字母、数字、下划线或连字符，长度不超过 64"},
      {"meta.json not JSON",
       {{"zel-expert/expert.json", expert_manifest({{"prompt", "p"}}).dump()}, {"meta.json", "{"}},
       "专家包 meta.json 的 name「」非法——须为小写字母、数字、下划线或连字符，长度不超过 64"},
      {"profile missing",
       {{"zel-expert/expert.json", R"({"format":"zel-expert-bundle/1","type":"expert"})"},
        {"meta.json", meta}},
       "专家包「writer」缺 profile 档案对象"},
      {"no persona",
       {{"zel-expert/expert.json", expert_manifest({{"prompt", "  "}}, {"agents/missing.md"}).dump()},
        {"meta.json", meta}},
       "专家包「writer」档案缺人设正文——profile.prompt 与 agents 角色文件都为空"},
      {"two manifests",
       {{"a/zel-expert/expert.json", "{}"}, {"b/zel-expert/expert.json", "{}"}},
       "包里发现多个专家清单，无法确定要导入哪一个——请解压后只保留一个包再导入"},
      {"tar", {}, "请选择 zip 格式的专家包"},
  };
  for (const auto& c : cases) {
    fs::path path = dir / "case.zip";
    // The label itself selects this branch, so it has to stay in step with the table. The row has
    // no members because a plain file with another extension is written instead of a zip.
    if (c.label == "tar") {
      path = dir / "case.tar.gz";
      test_support::write_file(path, "x");
    } else {
      office_test::write_zip(path, c.members);
    }
    const std::string error = error_of(read_expert_package(path));
    // Every string starts with the empty string, so without the first test a row that lacked an
    // expected text would pass even when the package was read.
    EXPECT_TRUE(!error.empty() && error.starts_with(c.error)) << c.label << ": " << error;
  }
}

TEST(PackageImport, ExpertProfileIsCompletedFromMetaAndTheFirstRoleFile) {
  test_support::TempDir dir;
  // The blank id counts as missing and is filled in, while the title is kept as given. There is no
  // name and no prompt, so both have to come from elsewhere in the package.
  const Json profile = {{"id", "  "}, {"title", "t"}};
  // Two role files are listed but x.md is not in the zip. That does no harm here, because lead.md
  // supplies the prompt. The manifest lies two folders deep, so pkg/sub/ is the prefix that has to
  // be taken off the kept and skipped paths.
  office_test::write_zip(
      dir / "e.zip",
      {{"pkg/sub/zel-expert/expert.json", expert_manifest(profile, {"agents/lead.md", "x.md"}).dump()},
       {"pkg/sub/meta.json", R"({"name":" writer ","tags":["t"],"author":"a"})"},
       {"pkg/sub/agents/lead.md", "---\nname: lead\n---\n\n  你是写手。 \n"},
       {"pkg/sub/pic.png", "p"}});
  const auto read = read_expert_package(dir / "e.zip");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->bundle_type, "expert");
  EXPECT_EQ(read->entry.type, "expert");
  EXPECT_EQ(read->entry.name, "writer");
  // No display_name is given, so it falls back to the name after trimming: " writer " becomes
  // "writer" in both fields.
  EXPECT_EQ(read->entry.display_name, "writer");
  EXPECT_EQ(read->entry.version, "0.0.0");
  EXPECT_EQ(read->entry.tags, std::vector<std::string>{"t"});
  // The id and name come from meta.json, and the prompt is the body of lead.md with its front
  // matter and surrounding blanks removed.
  const Json completed = {{"id", "writer"}, {"title", "t"}, {"name", "writer"}, {"prompt", "你是写手。"}};
  EXPECT_EQ(read->entry.payload.at("manifest").at("profile"), completed);
  // meta.json is used up as metadata, so it is found neither among the files nor among the skipped
  // ones.
  EXPECT_EQ(file_keys(*read), (std::vector<std::string>{"agents/lead.md", "zel-expert/expert.json"}));
  EXPECT_EQ(read->skipped, std::vector<std::string>{"pic.png"});

  // A team's profile is taken as it stands.
  const Json team = {{"format", "zel-expert-bundle/1"}, {"type", "team"}, {"version", "3.0.0"}};
  // The team manifest has no profile at all, which would refuse an expert package, as the table
  // above shows.
  office_test::write_zip(dir / "t.zip",
                         {{"zel-expert/expert.json", team.dump()}, {"meta.json", R"({"name":"crew"})"}});
  const auto crew = read_expert_package(dir / "t.zip");
  ASSERT_TRUE(crew) << crew.error();
  EXPECT_EQ(crew->bundle_type, "team");
  EXPECT_EQ(crew->entry.version, "3.0.0");
  // Equality with the source manifest shows that nothing was filled in: no profile, id or name is
  // added for a team.
  EXPECT_EQ(crew->entry.payload.at("manifest"), team);
}

}  // namespace
}  // namespace agent::app::package_import_test
