// Reading packages from disk: the zip and folder walks with their skips and refusals, the bounds
// that keep a hostile package from exhausting memory, and the bundle root under the manifest.
#include <sys/stat.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/market/package_bundle.hpp"
#include "agent/app/market/package_walk.hpp"
#include "agent/office/office_fixtures.hpp"
#include "base/os_error.hpp"
#include "support/temp_dir.hpp"
#include "support/test_files.hpp"

namespace agent::app::package_walk_test {
namespace {

namespace fs = std::filesystem;
using office_test::Members;

// Empty means the read succeeded. The tables use the same convention, so a single equality check
// covers rows that must be read and rows that must fail.
std::string error_of(const std::expected<PackageContents, std::string>& read) {
  return read ? std::string() : read.error();
}

// Keeps the container's own order and does not sort, so the expected lists have to be written in
// that order.
std::vector<std::string> keys_of(const PackageContents& contents) {
  std::vector<std::string> keys;
  for (const auto& [key, text] : contents.texts) keys.push_back(key);
  return keys;
}

TEST(PackageWalk, ExtensionRule) {
  // The extension is what follows the last dot of the last path segment, in lower case. A dot that
  // opens the segment does not start one, so .gitignore has none while .x.JSON gives json from its
  // second dot. A dot in a folder name, as in a.b/c, does not count, and a trailing dot leaves the
  // extension empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b/SKILL.MD", "md"}, {"x.tar.gz", "gz"}, {".gitignore", ""}, {"dir/.env", ""},
      {"a.b/c", ""},          {"..", ""},         {"x.", ""},         {"a/.x.JSON", "json"},
  };
  for (const auto& [path, extension] : cases) EXPECT_EQ(package_file_extension(path), extension) << path;
  // Follows from the rule above: .editorconfig has no extension, so it is not taken as text,
  // whereas x.editorconfig has one that is on the text list.
  EXPECT_TRUE(is_package_text_path("x.editorconfig"));
  EXPECT_FALSE(is_package_text_path(".editorconfig"));
  EXPECT_FALSE(is_package_text_path("logo.png"));
}

TEST(PackageWalk, ZipEntriesAreNormalisedSkippedOrRefused) {
  test_support::TempDir dir;
  struct Case {
    std::string label;
    Members members;
    std::string error;                     // empty: read
    std::vector<std::string> texts = {};   // keys, when read
    std::vector<std::string> others = {};  // when read
  };
  // In the first row "./././a.md" and "a.md" come to the same key, and the backslash in the second
  // text file turns into a slash. The folder entry, the __MACOSX member and .DS_Store leave no
  // trace in either list, while logo.png is reported among the others. A reserved device name is
  // refused even with an extension, so nul.md fails like nul would. In the rows with an error, one
  // bad entry refuses the whole package, even when ok.md before it is fine.
  const std::vector<Case> cases = {
      {"normalised and skipped",
       {{"./././a.md", "A"},
        {"folder/", ""},
        {"win\\b.txt", "B"},
        {"__MACOSX/._a.md", "x"},
        {"sub/.DS_Store", "x"},
        {"logo.png", "\x89PNG"},
        {"a.md", "again"}},
       "",
       {"a.md", "win/b.txt"},
       {"logo.png"}},
      {"parent segment",
       {{"ok.md", "x"}, {"../x.md", "x"}},
       "zip 内路径「../x.md」非法：「../x.md」含非法路径段（.. / 根等）"},
      {"drive prefix", {{"C:x.md", "x"}}, "zip 内路径「C:x.md」非法：「C:x.md」含盘符/UNC 前缀"},
      {"device name",
       {{"skills/nul.md", "x"}},
       "zip 内路径「skills/nul.md」非法：「skills/nul.md」段「nul.md」是 Windows 保留名"},
      {"not UTF-8",
       {{"notes.txt", "ok\xff"}},
       "zip 内文件「notes.txt」不是 UTF-8 文本——插件包只收录文本文件"},
      {"binary outside the text list is not read", {{"blob.bin", "\xff\xfe"}}, "", {}, {"blob.bin"}},
  };
  for (const auto& c : cases) {
    const fs::path zip = dir / "p.zip";
    office_test::write_zip(zip, c.members);
    const auto read = read_package_zip(zip);
    // Compares the full message, not just its start, so the path shown inside it is checked as
    // well.
    EXPECT_EQ(error_of(read), c.error) << c.label;
    if (!read) continue;
    EXPECT_EQ(keys_of(*read), c.texts) << c.label;
    EXPECT_EQ(read->others, c.others) << c.label;
    if (c.label == "normalised and skipped") {
      // Two entries share this key after normalising, and the later one in the zip wins: "A" is
      // replaced by "again".
      EXPECT_EQ(read->texts.at("a.md"), "again");
    }
  }
}

TEST(PackageWalk, ZipThatCannotBeReadOrIsEncrypted) {
  test_support::TempDir dir;
  // A missing path fails when the file is opened, and a file of plain text fails when it is parsed
  // as a zip, so the two give different messages. What follows the colon is not compared.
  EXPECT_TRUE(error_of(read_package_zip(dir / "missing.zip")).starts_with("插件包打开失败："));
  test_support::write_file(dir / "junk.zip", "not a zip at all");
  EXPECT_TRUE(error_of(read_package_zip(dir / "junk.zip")).starts_with("无法读取 zip 包："));

  int code = 0;
  zip_t* archive = zip_open((dir / "secret.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  static const char kText[] = "hidden";
  // libzip does not copy the buffer and, with the last argument 0, does not free it either. It is
  // read as late as zip_close, so the text has to live until then, which the static array does.
  // The size leaves out the terminating null.
  const zip_int64_t index =
      zip_file_add(archive, "a.md", zip_source_buffer(archive, kText, sizeof kText - 1, 0), ZIP_FL_ENC_UTF_8);
  ASSERT_GE(index, 0);
  // A libzip built without AES support fails here, and the test is then skipped. zip_discard has
  // to come first: it frees the archive without writing it, and GTEST_SKIP leaves the function.
  if (zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256, "pw") != 0) {
    zip_discard(archive);
    GTEST_SKIP() << "this libzip writes no encrypted entries";
  }
  // The file is written by this call, so the read below cannot come earlier.
  ASSERT_EQ(zip_close(archive), 0);
  EXPECT_EQ(error_of(read_package_zip(dir / "secret.zip")), "zip 包已加密，暂不支持加密插件包");
}

TEST(PackageWalk, ZipBoundsCountEntriesAndInflatedText) {
  test_support::TempDir dir;
  Members tiny;
  // The bound is inclusive, so with a limit of 10,000 the loop makes f0 to f10000, which is 10,001
  // members: one more than allowed.
  for (int i = 0; i <= static_cast<int>(kPackageMaxEntries); ++i)
    tiny.emplace_back("f" + std::to_string(i) + ".bin", "");
  office_test::write_zip(dir / "many.zip", tiny);
  EXPECT_EQ(error_of(read_package_zip(dir / "many.zip")), "插件包超出大小上限：条目超过 10000 个");

  // Five members of 60 MiB each pass the member limit, but not the package's text bound; the
  // zeros compress to a few hundred KiB.
  const std::string zeros(60u << 20, '\0');
  int code = 0;
  zip_t* archive = zip_open((dir / "big.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  ASSERT_NE(archive, nullptr);
  for (int i = 0; i < 5; ++i) {
    const std::string name = "part" + std::to_string(i) + ".txt";
    ASSERT_GE(
        zip_file_add(archive, name.c_str(), zip_source_buffer(archive, zeros.data(), zeros.size(), 0), 0), 0);
  }
  ASSERT_EQ(zip_close(archive), 0);
  // Keeps the fixture honest: at less than 2 MiB on disk, the refusal has to come from counting
  // inflated text and not from the file's size.
  EXPECT_LT(fs::file_size(dir / "big.zip"), 2u << 20);
  EXPECT_EQ(error_of(read_package_zip(dir / "big.zip")), "插件包超出大小上限：文本内容合计超过 256MB");
}

TEST(PackageWalk, FolderSkipsLinksAndBuildOutputAndNeverBlocksOnAFifo) {
  test_support::TempDir dir;
  const fs::path root = dir / "pkg";
  test_support::write_file(root / "zel-plugin" / "plugin.json", R"({"name":"demo"})");
  test_support::write_file(root / "node_modules" / "x" / "index.js", "x");
  // A regular file under the name of a build folder. It is expected in neither list, although
  // icon.png, also not text, is reported among the others; the skip by name thus applies to files
  // too.
  test_support::write_file(root / "src" / "target", "a file named target");
  test_support::write_file(root / ".git" / "config", "x");
  test_support::write_file(root / "icon.png", "png");
  test_support::write_file(dir / "outside.md", "secret");
  // Would count as a text file by its extension, so its absence from the keys shows that the link
  // is not followed.
  fs::create_symlink(dir / "outside.md", root / "link.md");
  // Points to the folder that contains the package. A walk that followed it would come back to the
  // package and to this link again.
  fs::create_directory_symlink(dir.path(), root / "up");
  // Opening a FIFO for reading waits until a writer appears, so a walk that opened it because of
  // its .md ending would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root / "pipe.md").c_str(), 0600), 0);

  const auto read = read_package_dir(root);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(keys_of(*read), std::vector<std::string>{"zel-plugin/plugin.json"});
  EXPECT_EQ(read->others, std::vector<std::string>{"icon.png"});

  // Written after the first read, since this one file refuses the whole folder. 0xC3 opens a
  // two-byte UTF-8 sequence and nothing follows it.
  test_support::write_file(root / "bad.md", "\xc3");
  EXPECT_EQ(error_of(read_package_dir(root)), "目录内文件「bad.md」不是 UTF-8 文本——插件包只收录文本文件");
}

TEST(PackageWalk, OpeningChoosesTheWalkAndNamesTheKind) {
  test_support::TempDir dir;
  const fs::path missing = dir / "none.zip";
  // The expected text is built from the same path and system error wording the reader reports, so
  // it does not depend on how the platform phrases ENOENT.
  EXPECT_EQ(error_of(read_package(missing, PackageKind::Plugin)),
            "插件包不存在或不可读：" + missing.string() + "（" + base::os_error_text(ENOENT) + "）");
  test_support::write_file(dir / "pkg.tar", "x");
  EXPECT_EQ(error_of(read_package(dir / "pkg.tar", PackageKind::Expert)), "请选择 zip 格式的专家包");
  EXPECT_EQ(error_of(read_package(dir / "pkg.tar", PackageKind::Plugin)), "请选择 zip 格式的插件包");

  // The extension is matched without regard to case, so a name ending in .ZIP goes to the zip
  // walk.
  office_test::write_zip(dir / "UPPER.ZIP", {{"zel-expert/expert.json", "{}"}});
  EXPECT_TRUE(read_package(dir / "UPPER.ZIP", PackageKind::Expert));

  // The folder exists but its only content is skipped, which gives the same result as an empty
  // one; the kind changes just the name used in the message.
  test_support::write_file(dir / "only-git" / ".git" / "HEAD", "x");
  EXPECT_EQ(error_of(read_package(dir / "only-git", PackageKind::Expert)), "专家包是空的");
  EXPECT_EQ(error_of(read_package(dir / "only-git", PackageKind::Plugin)), "插件包是空的");
}

TEST(PackageBundle, RootIsTheManifestFolder) {
  struct Case {
    std::string label;
    PackageKind kind;
    std::vector<std::string> texts;
    std::string error;        // empty: located
    std::string prefix = {};  // when located
  };
  // A manifest at the top wins over one in a subfolder, so the first row is not ambiguous, while
  // two manifests in sibling folders are. Two manifest names in one folder share the prefix and
  // count as one root. A located prefix ends in a slash, and is empty for the top level. The
  // folder name has to match as a whole segment: xzel-expert/expert.json is no manifest.
  const std::vector<Case> cases = {
      {"top level", PackageKind::Expert, {"zel-expert/expert.json", "x/zel-expert/expert.json"}, "", ""},
      {"nested", PackageKind::Expert, {"a/b/zel-expert/expert.json", "a/b/agents/lead.md"}, "", "a/b/"},
      {"second plug-in name", PackageKind::Plugin, {"demo/.claude-plugin/plugin.json"}, "", "demo/"},
      {"both names in one folder",
       PackageKind::Plugin,
       {"demo/.claude-plugin/plugin.json", "demo/zel-plugin/plugin.json"},
       "",
       "demo/"},
      {"two roots",
       PackageKind::Plugin,
       {"a/zel-plugin/plugin.json", "b/.claude-plugin/plugin.json"},
       "包里发现多个插件清单，无法确定要安装哪一个——请解压后只保留一个插件再导入"},
      {"two expert roots",
       PackageKind::Expert,
       {"a/zel-expert/expert.json", "b/zel-expert/expert.json"},
       "包里发现多个专家清单，无法确定要导入哪一个——请解压后只保留一个包再导入"},
      {"no manifest",
       PackageKind::Expert,
       {"readme.md", "xzel-expert/expert.json"},
       "不是专家包：根目录与一层子目录里都没有包清单 zel-expert/expert.json"},
      {"no plug-in manifest",
       PackageKind::Plugin,
       {"zel-expert/expert.json"},
       "不是插件包：根目录与一层子目录里都没有插件清单 zel-plugin/plugin.json"},
  };
  for (const auto& c : cases) {
    PackageContents contents;
    // Each text is a bare "{}", so the root has to be found from the paths without any help from
    // the contents.
    for (const auto& key : c.texts) contents.texts.emplace(key, "{}");
    const auto bundle = locate_package_bundle(contents, c.kind);
    EXPECT_EQ(bundle ? std::string() : bundle.error(), c.error) << c.label;
    if (bundle) {
      EXPECT_EQ(bundle->prefix, c.prefix) << c.label;
    }
  }
}

TEST(PackageBundle, MetadataAndFileListsBelowTheRoot) {
  PackageContents contents;
  // The root is p/, so outer.md lies outside and is dropped. meta.json is parsed into meta instead
  // of being listed, and config.json is left out of a plug-in's files.
  contents.texts = {{"outer.md", "o"},
                    {"p/zel-plugin/plugin.json", "{}"},
                    {"p/meta.json", R"({"name":"demo"})"},
                    {"p/config.json", "{}"},
                    {"p/skills/s/SKILL.md", "s"}};
  // Only icon.png is expected as skipped: other.bin lies outside the root, and a meta.json is not
  // reported even when it turns up in this list.
  contents.others = {"p/icon.png", "p/meta.json", "other.bin"};
  const auto bundle = locate_package_bundle(contents, PackageKind::Plugin);
  ASSERT_TRUE(bundle);
  ASSERT_TRUE(bundle->meta);
  EXPECT_EQ((*bundle->meta)["name"], "demo");
  std::vector<std::string> files;
  for (const auto& [key, text] : bundle->files) files.push_back(key);
  EXPECT_EQ(files, (std::vector<std::string>{"skills/s/SKILL.md", "zel-plugin/plugin.json"}));
  EXPECT_EQ(bundle->skipped, std::vector<std::string>{"icon.png"});

  // Differs from the plug-in side in two ways. The broken meta.json leaves meta empty without
  // failing the bundle, and config.json stays among the files, since dropping it is a rule for
  // plug-ins.
  const auto expert_side = locate_package_bundle(
      PackageContents{{{"p/zel-expert/expert.json", "{}"}, {"p/meta.json", "{"}, {"p/config.json", "{}"}},
                      {}},
      PackageKind::Expert);
  ASSERT_TRUE(expert_side);
  EXPECT_FALSE(expert_side->meta);
  EXPECT_TRUE(expert_side->files.contains("config.json"));
}

}  // namespace
}  // namespace agent::app::package_walk_test
