/*
 * Checks the pure parts of the tool without a server: paths and uris, columns, the text made from
 * a server's answers, the tool's schema and the config file. Most tests walk a table of inputs and
 * expected texts, and print the input when a row fails. A common rule runs through the rendering:
 * a missing or odd detail gets a default, while an item without its main part gives nullopt. The
 * config is stricter, since one bad entry empties the whole result.
 */
#include "agent/lsp/lsp_render.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "agent/lsp/lsp_config.hpp"
#include "support/temp_dir.hpp"

namespace {

using base::Json;
using namespace agent::lsp;

// Backslashes become slashes, and a drive path gets a slash in front. Letters, digits and the
// signs / : . _ - ~ stay as they are; other bytes are escaped one by one, so one Chinese character
// gives three escapes.
TEST(LspUri, PathToUri) {
  const struct {
    const char* path;
    const char* uri;
  } cases[] = {
      {"/home/u/a.rs", "file:///home/u/a.rs"},
      {"C:\\work\\my file.rs", "file:///C:/work/my%20file.rs"},
      {"", "file:///"},
      {"/a#b?c%d~e:f.g_h-i", "file:///a%23b%3Fc%25d~e:f.g_h-i"},
      {"/文", "file:///%E6%96%87"},
  };
  for (const auto& c : cases) EXPECT_EQ(lsp_path_to_uri(c.path), c.uri) << c.path;
}

// This is no exact inverse: C:\work goes out and C:/work comes back. A host, or a doubled slash at
// the start, gives a share path with backslashes. An incomplete or invalid escape stays as text.
// The scheme is matched with its case, and a uri of another scheme passes through with only its
// backslashes turned.
TEST(LspUri, UriToPath) {
  const struct {
    const char* uri;
    const char* path;
  } cases[] = {
      {"file:///home/u/a.rs", "/home/u/a.rs"},
      {"file:///C:/work/src/main.rs", "C:/work/src/main.rs"},
      {"file:///C%3A/work/a.rs", "C:/work/a.rs"},
      {"file://server/share/a.rs", "\\\\server\\share\\a.rs"},
      {"file:////server/share/a.rs", "\\\\server\\share\\a.rs"},
      {"file:///%E6%96%87%20x", "/文 x"},
      {"file:///a%2", "/a%2"},
      {"file:///a%zz", "/a%zz"},
      {"untitled:Untitled-1\\x", "untitled:Untitled-1/x"},
      {"FILE:///a", "FILE:///a"},
  };
  for (const auto& c : cases) EXPECT_EQ(lsp_uri_to_path(c.uri), c.path) << c.uri;
}

TEST(LspColumns, BothWays) {
  // In characters `b` is at 2 and the line ends at 3; in UTF-16 units `b` is at 3 and the end at
  // 4, since the emoji takes units 1 and 2.
  const std::string line = "a\U0001F600b";
  EXPECT_EQ(lsp_utf16_column(line, 2), 3u);
  EXPECT_EQ(lsp_utf16_column(line, 3), 4u);
  // A column past the end is cut to the end of the line, in both directions.
  EXPECT_EQ(lsp_utf16_column(line, 10), 4u);
  EXPECT_EQ(lsp_utf16_column("", 5), 0u);
  EXPECT_EQ(lsp_utf16_column("中文", 1), 1u);
  EXPECT_EQ(lsp_char_column(line, 3), 2u);
  EXPECT_EQ(lsp_char_column(line, 2), 2u);  // inside the pair: the whole character counts
  EXPECT_EQ(lsp_char_column(line, 99), 3u);
  // There is always at least one line, and a final newline opens another, empty one. Of "\r\r\n"
  // only the \r next to the \n belongs to the line end.
  EXPECT_EQ(lsp_document_lines(""), std::vector<std::string>{""});
  EXPECT_EQ(lsp_document_lines("a\r\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(lsp_document_lines("a\r\r\nb"), (std::vector<std::string>{"a\r", "b"}));
}

TEST(LspRender, Locations) {
  // These are the lines of `current`. Columns can be converted only for that file, as the text of
  // others isn't at hand; there the column just gets 1 added.
  const std::vector<std::string> lines = {"x\U0001F600y", "plain"};
  const std::string current = "/w/cur.cpp";
  const struct {
    Json item;
    std::optional<std::string> line;
  } cases[] = {
      {Json::parse(R"({"uri":"file:///C:/work/src/main.rs","range":{"start":{"line":9,"character":4}}})"),
       "C:/work/src/main.rs:10:5"},
      {Json::parse(R"({"uri":"file:///w/cur.cpp","range":{"start":{"line":0,"character":3}}})"),
       "/w/cur.cpp:1:3"},
      {Json::parse(R"({"uri":"file:///w/cur.cpp","range":{"start":{"line":0,"character":2}}})"),
       "/w/cur.cpp:1:3"},
      {Json::parse(R"({"uri":"file:///W/CUR.cpp","range":{"start":{"line":1,"character":40}}})"),
       "/W/CUR.cpp:2:6"},
      {Json::parse(R"({"uri":"file:///w/cur.cpp","range":{"start":{"line":7,"character":40}}})"),
       "/w/cur.cpp:8:41"},
      {Json::parse(R"({"targetUri":"file:///t.h","targetRange":{"start":{"line":2,"character":1}},
                       "targetSelectionRange":{"start":{"line":5,"character":5}}})"),
       "/t.h:3:2"},
      {Json::parse(R"({"uri":"file:///t.h","range":null})"), "/t.h:1:1"},
      {Json::parse(R"({"uri":"file:///t.h","range":{"start":{"line":-1,"character":1.5}}})"), "/t.h:1:1"},
      {Json::parse(R"({"range":{"start":{"line":1}}})"), std::nullopt},
      {Json::parse(R"({"uri":"file:///t.h"})"), std::nullopt},
      {Json::parse(R"({"uri":5,"range":{}})"), std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lsp_format_locations(c.item, lines, current), c.line) << c.item.dump();
}

TEST(LspRender, KindAndSeverityNames) {
  // The gaps are part of the check: 7, 22 and 24 have no name of their own and fall back to
  // "symbol".
  const std::map<int, const char*> kinds = {
      {0, "symbol"},    {1, "symbol"},      {5, "class"},   {6, "method"},     {7, "symbol"},
      {8, "field"},     {9, "constructor"}, {10, "enum"},   {11, "interface"}, {12, "function"},
      {13, "variable"}, {14, "constant"},   {22, "symbol"}, {23, "struct"},    {24, "symbol"}};
  for (const auto& [kind, name] : kinds) EXPECT_EQ(symbol_kind_name(Json(kind)), name) << kind;
  EXPECT_EQ(symbol_kind_name(Json(-12)), "symbol");
  // A kind counts only as an integer, so 12.0 and "12" don't become "function".
  EXPECT_EQ(symbol_kind_name(Json(12.0)), "symbol");
  EXPECT_EQ(symbol_kind_name(Json("12")), "symbol");
  const std::map<int, const char*> severities = {{0, "?"},    {1, "error"}, {2, "warn"},
                                                 {3, "info"}, {4, "hint"},  {5, "?"}};
  for (const auto& [severity, name] : severities) EXPECT_EQ(severity_name(Json(severity)), name) << severity;
  EXPECT_EQ(severity_name(Json(-1)), "?");

  // Children are left out: one item gives one line.
  EXPECT_EQ(lsp_render_symbol(Json::parse(R"({"name":"main","kind":12,"children":[{"name":"x"}]})")),
            "main (function)");
  EXPECT_EQ(lsp_render_symbol(Json::parse(R"({"name":"T","kind":7})")), "T (symbol)");
  EXPECT_EQ(lsp_render_symbol(Json::parse(R"({"name":"T"})")), "T (symbol)");
  // Without a name there is nothing to show, while a missing kind still gives "symbol".
  EXPECT_EQ(lsp_render_symbol(Json::parse(R"({"kind":12})")), std::nullopt);

  // The line is counted from 0 on the wire and from 1 in the text, and a newline in the message is
  // kept.
  EXPECT_EQ(
      lsp_render_diagnostic(Json::parse(R"({"severity":2,"range":{"start":{"line":0}},"message":"m\nx"})")),
      "[warn] L1: m\nx");
  EXPECT_EQ(lsp_render_diagnostic(Json::parse(R"({"range":{"start":{"line":0}},"message":"m"})")),
            "[?] L1: m");
  EXPECT_EQ(
      lsp_render_diagnostic(Json::parse(R"({"severity":1,"range":{"start":{"line":41}},"message":"e"})")),
      "[error] L42: e");
  EXPECT_EQ(lsp_render_diagnostic(Json::parse(R"({"severity":1,"message":"e"})")), "[error] L1: e");
  EXPECT_EQ(lsp_render_diagnostic(Json::parse(R"({"severity":1})")), std::nullopt);
}

// Contents may be a string, an object with a value, or a list of both. List parts are joined with
// newlines, and a part that can't be read counts as empty: "s", "v" and 3 give "s\nv\n", with the
// newline before the empty part kept.
TEST(LspRender, HoverForms) {
  const struct {
    const char* result;
    const char* text;
  } cases[] = {
      {R"(null)", ""},
      {R"({})", ""},
      {R"({"contents":"plain"})", "plain"},
      {R"({"contents":{"kind":"markdown","value":"**doc**"}})", "**doc**"},
      {R"({"contents":{"language":"cpp","value":7}})", ""},
      {R"({"contents":["s",{"language":"cpp","value":"v"},3]})", "s\nv\n"},
      {R"({"contents":42})", ""},
      {R"({"contents":null})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lsp_hover_text(Json::parse(c.result)), c.text) << c.result;
}

TEST(LspSchema, DefinitionAndAccess) {
  const agent::ToolSpec spec = lsp_schema();
  EXPECT_EQ(spec.name, "lsp");
  EXPECT_EQ(
      spec.description,
      "代码智能（LSP）：hover 悬停 / definition 定义 / references 引用 / document_symbol 符号 / diagnostics "
      "诊断。position 用 0 基 line/character。");
  // The dump is compared as text, so the order of the keys is fixed too.
  EXPECT_EQ(spec.parameters.dump(),
            R"({"type":"object","properties":{"operation":{"type":"string","enum":["hover","definition",)"
            R"("references","document_symbol","diagnostics"]},"path":{"type":"string","description":)"
            R"("源文件绝对路径或相对工作区路径"},"line":{"type":"integer","description":)"
            R"("0 基行号（hover/definition/references 需要）"},"character":{"type":"integer",)"
            R"("description":"0 基列号"}},"required":["operation","path"]})");
  EXPECT_EQ(spec.traits.capability, "fs:read");
  EXPECT_TRUE(spec.traits.read_only);
  EXPECT_TRUE(spec.traits.path_params.empty());
  EXPECT_FALSE(spec.traits.high_risk || spec.traits.open_world || spec.traits.memory_gate);
}

TEST(LspConfig, LoadingCases) {
  const LspServerConfig rs{"rust-analyzer", {}, "rust"};
  // One bad entry drops the good ones with it: .go without a command also loses .rs. Unknown keys
  // are ignored. A null language_id means none, but null args are an error. A key given twice
  // inside an entry is an error, while for an extension given twice the last entry wins. An entry
  // may also be a list in the order command, args, language id. Blanks around the object are fine;
  // a byte order mark or text after it is not.
  const struct {
    const char* text;
    LspServers expected;
  } cases[] = {
      {R"({".rs":{"command":"rust-analyzer","language_id":"rust"}})", {{".rs", rs}}},
      {R"({})", {}},
      {"", {}},
      {"[]", {}},
      {R"({".rs":{"command":"a"},".go":{"args":[]}})", {}},
      {R"({".rs":{"command":"a","extra":[1,2]}})", {{".rs", {"a", {}, std::nullopt}}}},
      {R"({".rs":{"command":"a","args":null}})", {}},
      {R"({".rs":{"command":"a","args":["x",1]}})", {}},
      {R"({".rs":{"command":"a","language_id":null}})", {{".rs", {"a", {}, std::nullopt}}}},
      {R"({".rs":{"command":"a","command":"b"}})", {}},
      {R"({".rs":{"command":"a"},".rs":{"command":"b"}})", {{".rs", {"b", {}, std::nullopt}}}},
      {R"({".rs":["ra"]})", {{".rs", {"ra", {}, std::nullopt}}}},
      {R"({".c":["clangd",["--log=error"],"c"]})", {{".c", {"clangd", {"--log=error"}, "c"}}}},
      {R"({".rs":[]})", {}},
      {R"({".rs":{"command":"a"}} x)", {}},
      {"\xEF\xBB\xBF{\".rs\":{\"command\":\"a\"}}", {}},
      {" \t\r\n{\"\":{\"command\":\"a\"}}\n ", {{"", {"a", {}, std::nullopt}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(lsp_config_parse(c.text), c.expected) << c.text;

  test_support::TempDir dir;
  // A missing file is no error and means that no servers are set up.
  EXPECT_TRUE(lsp_config_load(dir / "missing.json").empty());
  { std::ofstream(dir / "lsp.json") << R"({".cpp":{"command":"clangd"}})"; }
  EXPECT_EQ(lsp_config_load(dir / "lsp.json").size(), 1u);
}

// The key runs from the last dot of the file name, with its case kept. Dots in directories don't
// count, nor does one that begins the name, so .bashrc has no key, while "x." gives a lone dot.
TEST(LspConfig, KeysAndLanguageIds) {
  const struct {
    const char* path;
    const char* key;
  } keys[] = {{"/a/b.rs", ".rs"}, {"/a/B.RS", ".RS"},     {"/a/Makefile", ""}, {"/a/.bashrc", ""},
              {"/a.d/x", ""},     {"/a/x.tar.gz", ".gz"}, {"rel/x.", "."}};
  for (const auto& k : keys) EXPECT_EQ(lsp_config_key(k.path), k.key) << k.path;

  const LspServers servers = {{".rs", {"ra", {}, "rust"}}, {".cc", {"clangd", {}, std::nullopt}}};
  EXPECT_EQ(lsp_language_id(lsp_config_lookup(servers, ".rs"), ".rs"), "rust");
  // Without a configured id the key minus its leading dots is used, so "..py" gives "py" and an
  // empty key stays empty.
  EXPECT_EQ(lsp_language_id(lsp_config_lookup(servers, ".cc"), ".cc"), "cc");
  EXPECT_EQ(lsp_language_id(nullptr, "..py"), "py");
  EXPECT_EQ(lsp_language_id(nullptr, ""), "");
  // The lookup minds the case, so a server set up for .rs isn't found for a file named B.RS.
  EXPECT_EQ(lsp_config_lookup(servers, ".RS"), nullptr);
}

}  // namespace
