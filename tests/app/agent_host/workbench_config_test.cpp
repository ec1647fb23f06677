// The workbench settings record, its file and the search for the UI directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "app/agent_host/workbench_config.hpp"
#include "app/agent_host/workbench_ui.hpp"
#include "base/json_reader.hpp"
#include "support/temp_dir.hpp"

namespace {

using app::agent_host::WorkbenchConfig;
using app::agent_host::ZelModelCfg;

// Parent directories are made first because std::ofstream does not create them. Old content is
// replaced, and the temporary stream closes at the end of its statement, so a reader called next
// sees the full text. A failed write is not reported here.
void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Takes a plain function pointer, so the lambdas passed in must capture nothing. The change is
// applied to the defaults, which makes an expected record differ from them in just the members its
// case names.
WorkbenchConfig with(void (*change)(WorkbenchConfig&)) {
  WorkbenchConfig config = app::agent_host::default_workbench_config();
  change(config);
  return config;
}

// A case without `expected` must be refused. `error_part` should then be filled in: the default
// empty string is found at position 0 of any message and would check nothing.
struct ReadCase {
  const char* name;
  const char* text;
  std::optional<WorkbenchConfig> expected;  // nothing: refused
  const char* error_part = "";              // a piece of the refusal's message
};

// The same text goes through both readers: straight from text to record, and by way of a generic
// JSON value. They must give the same record or refuse with a message containing the same piece.
TEST(WorkbenchConfigCodec, TextAndValueReadersAgree) {
  const WorkbenchConfig defaults = app::agent_host::default_workbench_config();
  // An object is read by member name, with case mattering: "Port" is skipped as unknown. An array
  // is read by position, and members it does not reach keep their defaults, so [] and {} both give
  // the default record. 65535 is the highest port accepted; 80.0 is refused for its type even
  // though its value is whole.
  const ReadCase cases[] = {
      {"empty object", "{}", defaults},
      {"empty array", "[]", defaults},
      {"port", R"({"port": 8080})", with([](WorkbenchConfig& c) { c.port = 8080; })},
      {"highest port", R"({"port": 65535})", with([](WorkbenchConfig& c) { c.port = 65535; })},
      {"partial model", R"({"model": {"name": "m"}})", with([](WorkbenchConfig& c) { c.model.name = "m"; })},
      {"openai only", R"({"model": {"mode": "openai"}})",
       with([](WorkbenchConfig& c) { c.model.mode = "openai"; })},
      {"empty model", R"({"model": {}})", defaults},
      {"empty model array", R"({"model": []})", defaults},
      {"false stays false", R"({"enabled": false, "hideRail": false})",
       with([](WorkbenchConfig& c) { c.enabled = c.hideRail = false; })},
      {"empty token stays empty", R"({"token": ""})", with([](WorkbenchConfig& c) { c.token = ""; })},
      {"unknown member skipped", R"({"extra": {"a": [1, {"b": null}]}, "Port": 9})", defaults},
      {"three elements", R"([false, true, "portal"])", with([](WorkbenchConfig& c) {
         // Position follows the order in which the members are written out: [false, true,
         // "portal"] sets enabled, autostart and login, and leaves the rest alone.
         c.enabled = false;
         c.autostart = true;
         c.login = "portal";
       })},
      {"port 65536", R"({"port": 65536})", std::nullopt, "u16"},
      {"negative port", R"({"port": -1})", std::nullopt, "u16"},
      {"port with fraction", R"({"port": 80.0})", std::nullopt, "invalid type"},
      {"port as string", R"({"port": "80"})", std::nullopt, "invalid type"},
      {"true as a string", R"({"enabled": "true"})", std::nullopt, "boolean"},
      {"null enabled", R"({"enabled": null})", std::nullopt, "boolean"},
      {"null uiDir", R"({"uiDir": null})", std::nullopt, "string"},
      {"null model", R"({"model": null})", std::nullopt, "struct ZelModelCfg"},
      {"model as string", R"({"model": "m"})", std::nullopt, "struct ZelModelCfg"},
      {"login as number", R"({"login": 1})", std::nullopt, "string"},
      {"record as string", R"("cfg")", std::nullopt, "struct ZelCfg"},
      {"record as null", "null", std::nullopt, "struct ZelCfg"},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto from_text = app::agent_host::parse_workbench_config(c.text);
    // The refused cases are valid JSON too, so this step must succeed for them as well; the
    // refusal has to come from decoding the value into the record.
    auto parsed = base::parse_json_text(c.text, &base::decode_json_value);
    ASSERT_TRUE(parsed) << parsed.error().display();
    auto from_value = app::agent_host::decode_workbench_config_value(*parsed);
    // The ASSERT lines guard the dereferences and error() calls below them. A failed ASSERT leaves
    // the whole test, so later cases do not run; SCOPED_TRACE names the case that stopped it.
    if (c.expected) {
      ASSERT_TRUE(from_text) << from_text.error().display();
      ASSERT_TRUE(from_value) << from_value.error().display();
      EXPECT_EQ(*from_text, *c.expected);
      EXPECT_EQ(*from_value, *c.expected);
    } else {
      ASSERT_FALSE(from_text);
      ASSERT_FALSE(from_value);
      EXPECT_NE(from_text.error().message.find(c.error_part), std::string::npos) << from_text.error().message;
      EXPECT_NE(from_value.error().message.find(c.error_part), std::string::npos)
          << from_value.error().message;
    }
  }
}

TEST(WorkbenchConfigCodec, FormsOnlyTheTextReaderSees) {
  // A repeated member is an error, not a silent win for the last one: neither "a" nor "b" is taken
  // as the token.
  auto twice = app::agent_host::parse_workbench_config(R"({"token": "a", "token": "b"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message.find("duplicate field `token`"), std::string::npos)
      << twice.error().message;

  // The record has thirteen members, so the last element, 1, is one too many. The text reader has
  // taken its thirteen by then and reports what follows as trailing characters.
  const std::string fourteen = R"([true,false,"off","u","auto",true,"","","",0,"auto",{},false,1])";
  auto as_text = app::agent_host::parse_workbench_config(fourteen);
  ASSERT_FALSE(as_text);
  EXPECT_NE(as_text.error().message.find("trailing characters"), std::string::npos)
      << as_text.error().message;
  // The list is valid JSON by itself, so it parses here. The value reader has the whole array at
  // hand and can name its length, 14, which is why its message differs from the text reader's.
  auto parsed = base::parse_json_text(fourteen, &base::decode_json_value);
  ASSERT_TRUE(parsed);
  auto as_value = app::agent_host::decode_workbench_config_value(*parsed);
  ASSERT_FALSE(as_value);
  EXPECT_NE(as_value.error().message.find("invalid length 14, expected fewer elements in array"),
            std::string::npos)
      << as_value.error().message;

  // The nested model has four members (mode, baseUrl, apiKey, name), so five elements exceed it by
  // one. The length rule therefore holds inside the record as well as at its top.
  auto model_of_five = base::parse_json_text(R"({"model": ["a","b","c","d","e"]})", &base::decode_json_value);
  ASSERT_TRUE(model_of_five);
  auto five = app::agent_host::decode_workbench_config_value(*model_of_five);
  ASSERT_FALSE(five);
  EXPECT_NE(five.error().message.find("invalid length 5"), std::string::npos) << five.error().message;

  // White space after the record is accepted, while anything else after it makes the whole text
  // invalid.
  EXPECT_TRUE(app::agent_host::parse_workbench_config("{}\n \t"));
  EXPECT_FALSE(app::agent_host::parse_workbench_config("{} x"));
}

// The compact text is compared whole, so adding, renaming or reordering a member breaks this test.
// The order matters beyond looks, because the array form is read by position.
TEST(WorkbenchConfigCodec, LayoutsWriteEveryMemberInOrderAndReadBack) {
  const WorkbenchConfig defaults = app::agent_host::default_workbench_config();
  EXPECT_EQ(
      app::agent_host::workbench_config_compact_text(defaults),
      R"({"enabled":true,"autostart":false,"login":"off","portalBaseUrl":")" +
          std::string(app::agent_host::default_portal_base_url()) +
          R"(","shim":"auto","hideRail":true,"uiDir":"","dataDir":"","workdir":"","port":0,"token":"auto",)"
          R"("model":{"mode":"zel","baseUrl":"","apiKey":"","name":""},"im":false})");

  WorkbenchConfig changed = defaults;
  // The quotes and the newline must be escaped when written and restored when read. The tilde must
  // come back as it was typed: the codec does not expand it.
  changed.uiDir = "~/ui \"quoted\"\n";
  changed.port = 8765;
  // The `${ENV:KEY}` text also has to survive the round trip unchanged, so neither writing nor
  // reading puts another value in its place.
  changed.model = ZelModelCfg{"openai", "https://m.example/v1", "${ENV:KEY}", "gpt"};
  changed.im = true;
  const std::string stored = app::agent_host::workbench_config_stored_text(changed);
  // The stored form indents by two spaces per level, so members of the model sit at four. The text
  // ends at the closing brace, with no newline after it.
  EXPECT_TRUE(stored.starts_with("{\n  \"enabled\": true,\n  \"autostart\": false,\n")) << stored;
  EXPECT_NE(stored.find("  \"model\": {\n    \"mode\": \"openai\",\n"), std::string::npos) << stored;
  EXPECT_TRUE(stored.ends_with("\n  \"im\": true\n}")) << stored;
  auto back = app::agent_host::parse_workbench_config(stored);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, changed);
}

// Loading has no error result: whatever goes wrong, the caller gets the defaults. Saving does
// report failure, so a caller can tell that the settings were not kept.
TEST(WorkbenchConfigFile, LoadNeverFailsAndSaveReplacesTheFileWhole) {
  test_support::TempDir dir;
  const app::agent_host::DataDirFn data_dir = [&] { return base::Result<std::filesystem::path>(dir.path()); };
  const WorkbenchConfig defaults = app::agent_host::default_workbench_config();
  const auto file = dir / app::agent_host::kWorkbenchConfigFileName;

  EXPECT_EQ(app::agent_host::load_workbench_config(data_dir), defaults);  // no file
  // Stands for a data directory that cannot be determined. The load falls back to the defaults,
  // while the save has nowhere to write and must fail.
  const app::agent_host::DataDirFn no_dir = [] {
    return base::Result<std::filesystem::path>(base::fail("no dir"));
  };
  EXPECT_EQ(app::agent_host::load_workbench_config(no_dir), defaults);
  EXPECT_FALSE(app::agent_host::save_workbench_config(no_dir, defaults));

  // The first text pairs a bad port with a valid autostart. The defaults are still expected, with
  // autostart false, so a refused file is dropped whole and not read in part. The others have a
  // wrong type, a cut-off object and no content.
  for (const char* bad :
       {R"({"port": 70000, "autostart": true})", R"({"enabled": "yes"})", "{\"port\": 1", ""}) {
    write_file(file, bad);
    EXPECT_EQ(app::agent_host::load_workbench_config(data_dir), defaults) << bad;
    EXPECT_TRUE(std::filesystem::exists(file)) << "a refused file stays where it is";
  }

  WorkbenchConfig saved = defaults;
  saved.autostart = true;
  saved.token = "off";
  // The file still holds the last bad text of the loop, so this save replaces an existing file and
  // does not just create one.
  ASSERT_TRUE(app::agent_host::save_workbench_config(data_dir, saved));
  EXPECT_EQ(app::agent_host::load_workbench_config(data_dir), saved);
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << "no temporary file is left beside the settings";

  // A file that cannot be replaced keeps its old content.
  std::filesystem::remove(file);
  // A directory in the file's place makes the save fail without relying on permissions, which
  // would not stop a test run as root. The file has to be removed first, since both use the same
  // path.
  std::filesystem::create_directory(file);
  EXPECT_FALSE(app::agent_host::save_workbench_config(data_dir, saved));
}

class WorkbenchUiSearch : public ::testing::Test {
 protected:
  // Writes the two files the search looks for. With `with_embed` false the directory has
  // index.html alone, which is enough for a configured directory but not for one found by the
  // search.
  static void make_ui(const std::filesystem::path& dir, bool with_embed = true) {
    write_file(dir / "index.html", "<html></html>");
    if (with_embed) write_file(dir / "embed" / "sorvanti-app.js", "");
  }
  WorkbenchConfig configured(std::string ui_dir) const {
    WorkbenchConfig config = app::agent_host::default_workbench_config();
    config.uiDir = std::move(ui_dir);
    return config;
  }
  test_support::TempDir root;
};

// A complete UI lies beside the program throughout, so a wrong fallback would show up as that path
// instead of the expected answer.
TEST_F(WorkbenchUiSearch, ConfiguredDirectoryDecidesAlone) {
  make_ui(root / "beside" / "workbench");
  const app::agent_host::UiSearchPlaces places{std::nullopt, root / "beside"};

  make_ui(root / "partial", false);
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured((root / "partial").string()), places),
            root / "partial");
  // This directory was never made. The answer is nothing, not the UI beside the program: a
  // configured path that fails ends the search.
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured((root / "empty").string()), places),
            std::nullopt);

  // The value is copied before setenv, which may invalidate the pointer getenv returned.
  const char* saved_home = std::getenv("HOME");
  const std::string old_home = saved_home ? saved_home : "";
  setenv("HOME", root.path().c_str(), 1);
  // Spaces around the path are trimmed and the leading "~/" becomes HOME, so "  ~/partial " leads
  // to root / "partial".
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured("  ~/partial "), places), root / "partial");
  // Expansion needs "~/" at the very start: a lone "~" and a tilde further in stay as they are,
  // and so does "~/x" once HOME is unset.
  EXPECT_EQ(app::agent_host::expand_home("~"), "~");
  EXPECT_EQ(app::agent_host::expand_home("a/~/b"), "a/~/b");
  unsetenv("HOME");
  EXPECT_EQ(app::agent_host::expand_home("~/x"), "~/x");
  // Puts HOME back for the tests that follow in this process. If it was not set before, the
  // unsetenv above has already restored that state.
  if (saved_home) setenv("HOME", old_home.c_str(), 1);

  // Only spaces: not configured, so the search goes on.
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured("   "), places), root / "beside" / "workbench");
}

TEST_F(WorkbenchUiSearch, BuildTreeThenBesideTheProgram) {
  const auto build = root / "src" / "workbench";
  const auto beside = root / "bin" / "workbench";
  // The two places are read differently: the first is the UI directory itself, the second is the
  // program's directory, in which "workbench" is looked up.
  const app::agent_host::UiSearchPlaces places{build, root / "bin"};
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured(""), places), std::nullopt);
  make_ui(beside);
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured(""), places), beside);
  make_ui(build, false);  // an old checkout without embed/ is passed over
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured(""), places), beside);
  // Once the build tree has its embed file it wins over the complete copy beside the program, so
  // the order of the places decides, not which was made first.
  make_ui(build);
  EXPECT_EQ(app::agent_host::locate_workbench_ui(configured(""), places), build);
  // A directory named like the test file does not count.
  std::filesystem::remove(build / "embed" / "sorvanti-app.js");
  // The name exists again, but as a directory. A check for mere existence would pass here, so the
  // search has to ask for a regular file.
  std::filesystem::create_directory(build / "embed" / "sorvanti-app.js");
  EXPECT_FALSE(app::agent_host::is_workbench_ui_dir(build));
}

// The type follows the text after the last dot, or the whole name when there is no dot: "js"
// counts as a script, and "archive.tar.gz" is judged by "gz". Case matters, so "APP.JS" falls to
// the general binary type, as do unknown extensions.
TEST(WorkbenchContentType, ByTheLastExtensionExactly) {
  const std::pair<const char*, const char*> cases[] = {
      {"embed/app.min.js", "application/javascript; charset=utf-8"},
      {"js", "application/javascript; charset=utf-8"},
      {"css/a.css", "text/css; charset=utf-8"},
      {"zel.png", "image/png"},
      {"i.svg", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"index.html", "text/html; charset=utf-8"},
      {"m.json", "application/json"},
      {"f.woff2", "font/woff2"},
      {"APP.JS", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(app::agent_host::content_type_for(path), type) << path;
}

}  // namespace
