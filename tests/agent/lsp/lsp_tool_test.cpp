#include "agent/lsp/lsp_tool.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/lsp/lsp_fake_rig.hpp"
#include "agent/lsp/lsp_render.hpp"

namespace {

using namespace agent::lsp;
using namespace lsp_test;
using namespace std::chrono_literals;

class LspToolCalls : public ::testing::Test {
 protected:
  agent::ToolOutput call(LspTool& tool, const Json& args, std::vector<std::filesystem::path> roots) {
    agent::ToolContext ctx;
    ctx.roots = std::move(roots);
    auto answer = run(runtime_, tool.call(args, ctx));
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : agent::ToolOutput{};
  }
  std::string error_of(LspTool& tool, const Json& args, std::vector<std::filesystem::path> roots) {
    const agent::ToolOutput out = call(tool, args, std::move(roots));
    EXPECT_FALSE(out.ok) << out.value.dump();
    return out.value.value("error", std::string("<no error>"));
  }

  base::Runtime runtime_;
};

TEST_F(LspToolCalls, FailuresInTheirOrder) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([{"serve": true}])"))}));
  const std::filesystem::path root = server.dir().path();
  write_file(root / "a.zz", "x");
  write_file(root / "Makefile", "x");
  write_file(root / "b.C", "x");
  ASSERT_EQ(::mkfifo((root / "pipe.c").c_str(), 0600), 0);

  LspTool unconfigured(root / "no-such-lsp.json");
  EXPECT_EQ(error_of(unconfigured, Json::object(), {}),
            "lsp: 未配置语言服务器。请在 <数据目录>/lsp.json 配置，如 "
            "{\".rs\":{\"command\":\"rust-analyzer\",\"language_id\":\"rust\"}}");

  LspTool tool({{".c", server.config()}, {".bad", {"no-such-language-server-xyz", {}, std::nullopt}}}, {});
  const struct {
    Json args;
    bool roots;
    std::string error;
  } cases[] = {
      {Json::object(), true, "lsp: 'path' is required"},
      {{{"operation", "hover"}, {"path", 5}}, true, "lsp: 'path' is required"},
      {{{"operation", "hover"}, {"path", (root / "a.c").string()}}, false, "lsp: no workspace_roots"},
      {{{"operation", "hover"}, {"path", "nope.zz"}},
       true,
       "lsp: 读取 nope.zz 失败：No such file or directory (os error 2)"},
      {{{"operation", "hover"}, {"path", "a.zz"}},
       true,
       "lsp: 未为扩展名 '.zz' 配置语言服务器（在 lsp.json 配置）"},
      {{{"operation", "hover"}, {"path", "Makefile"}},
       true,
       "lsp: 未为扩展名 '' 配置语言服务器（在 lsp.json 配置）"},
      {{{"operation", "hover"}, {"path", "b.C"}},
       true,
       "lsp: 未为扩展名 '.C' 配置语言服务器（在 lsp.json 配置）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        error_of(tool, c.args,
                 c.roots ? std::vector<std::filesystem::path>{root} : std::vector<std::filesystem::path>{}),
        c.error)
        << c.args.dump();
  }
  write_file(root / "x.bad", "x");
  EXPECT_EQ(error_of(tool, {{"path", "x.bad"}}, {root}),
            "lsp: 启动语言服务器失败：启动语言服务器失败: program not found");
  EXPECT_EQ(tool.running(), 0u);

  // The operation is checked after the start and the document's opening; the server stays.
  write_file(root / "a.c", "int a;\n");
  std::filesystem::create_directory(root / "sub");
  EXPECT_EQ(error_of(tool, {{"path", "sub/../../" + root.filename().string() + "/a.c"}}, {root}),
            "lsp: 未知 operation ''");
  EXPECT_EQ(tool.running(), 1u);
  // Unchanged file: no notification before the request.
  const agent::ToolOutput hover = call(tool, {{"operation", "hover"}, {"path", "a.c"}}, {root});
  EXPECT_TRUE(hover.ok);
  EXPECT_EQ(hover.value.dump(), R"({"hover":""})");
  // The server reads in order: the document went before the hover.
  ASSERT_EQ(server.messages("textDocument/didOpen").size(), 1u);
  const Json open = server.messages("textDocument/didOpen")[0]["params"];
  EXPECT_EQ(open.dump(),
            Json({{"textDocument",
                   {{"uri", lsp_path_to_uri((std::filesystem::canonical(root) / "a.c").string())},
                    {"languageId", "c"},
                    {"version", 1},
                    {"text", "int a;\n"}}}})
                .dump());
  EXPECT_TRUE(server.messages("textDocument/didChange").empty());
  run(runtime_, tool.shutdown_all());
  EXPECT_EQ(server.messages("shutdown").size(), 1u);
  EXPECT_EQ(server.messages("exit").size(), 1u);
}

TEST_F(LspToolCalls, ErrorResponseReplacesTheSessionAndTheNextCallReopens) {
  FakeServer server(Json::array({
      steps(handshake(), Json::parse(R"([
          {"read": "textDocument/didOpen"}, {"read": "textDocument/didChange"},
          {"read": "textDocument/hover"}, {"reply": {"error": {"code": -32001, "message": "boom"}}},
          {"serve": true}])")),
      steps(handshake(), Json::parse(R"([
          {"read": "textDocument/didOpen"},
          {"read": "textDocument/definition"},
          {"reply": {"result": {"uri": "file:///elsewhere/x.c", "range": {"start": {"line": 2, "character": 0}}}}},
          {"read": "textDocument/references"},
          {"reply": {"result": [{"uri": "file:///o.c", "range": {"start": {"line": 0, "character": 1}}},
                                {"range": {}}, {"uri": "file:///o.c", "range": {"start": {"line": 4}}}]}},
          {"read": "textDocument/documentSymbol"}, {"reply": {"result": {"name": "lonely", "kind": 12}}},
          {"read": "textDocument/hover"}, {"reply": {"result": {"contents": {"kind": "markdown", "value": "doc"}}}},
          {"serve": true}])")),
  }));
  test_support::TempDir root;
  write_file(root / "a.c", "a\U0001F600b\nint x;\n");
  LspTool tool({{".c", server.config()}}, {});
  ASSERT_EQ(error_of(tool, {{"path", "a.c"}}, {root.path()}), "lsp: 未知 operation ''");
  write_file(root / "a.c", "a\U0001F600b\nint y;\n");
  EXPECT_EQ(
      error_of(tool, {{"operation", "hover"}, {"path", "a.c"}, {"line", 0}, {"character", 2}}, {root.path()}),
      "lsp hover 失败：JSON-RPC 错误 code=-32001: boom（连接已重置，重试将重启语言服务器）");
  const auto change = server.messages("textDocument/didChange");
  ASSERT_EQ(change.size(), 1u);
  EXPECT_EQ(change[0]["params"]["textDocument"]["version"], 2);
  EXPECT_EQ(change[0]["params"]["contentChanges"].dump(),
            Json::array({{{"text", "a\U0001F600b\nint y;\n"}}}).dump());
  // Character 2 (after the emoji) went out as three UTF-16 units.
  EXPECT_EQ(server.messages("textDocument/hover")[0]["params"]["position"].dump(),
            R"({"line":0,"character":3})");
  EXPECT_EQ(tool.running(), 0u);
  EXPECT_TRUE(server.saw("exit"));  // the failed server was told goodbye

  const auto definition = call(
      tool, {{"operation", "definition"}, {"path", "a.c"}, {"line", 9}, {"character", 1.5}}, {root.path()});
  EXPECT_EQ(definition.value.dump(), R"({"locations":["/elsewhere/x.c:3:1"]})");
  const auto opens = server.messages("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1]["params"]["textDocument"]["version"], 1);
  EXPECT_EQ(server.messages("textDocument/definition")[0]["params"]["position"].dump(),
            R"({"line":9,"character":0})");
  EXPECT_EQ(
      call(tool, {{"operation", "references"}, {"path", "a.c"}, {"line", -1}}, {root.path()}).value.dump(),
      R"({"locations":["/o.c:1:2","/o.c:5:1"]})");
  EXPECT_EQ(server.messages("textDocument/references")[0]["params"]["context"].dump(),
            R"({"includeDeclaration":true})");
  EXPECT_EQ(call(tool, {{"operation", "document_symbol"}, {"path", "a.c"}}, {root.path()}).value.dump(),
            R"({"symbols":[]})");
  EXPECT_EQ(call(tool, {{"operation", "hover"}, {"path", "a.c"}}, {root.path()}).value.dump(),
            R"({"hover":"doc"})");
}

TEST_F(LspToolCalls, IdleServerIsRetired) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([{"serve": true}])"))}));
  test_support::TempDir root;
  write_file(root / "a.c", "int a;\n");
  LspToolLimits limits;
  limits.idle = 200ms;
  LspTool tool({{".c", server.config()}}, limits);
  EXPECT_TRUE(call(tool, {{"operation", "document_symbol"}, {"path", "a.c"}}, {root.path()}).ok);
  EXPECT_TRUE(server.saw("exit"));
  EXPECT_EQ(tool.running(), 0u);
  EXPECT_TRUE(call(tool, {{"operation", "document_symbol"}, {"path", "a.c"}}, {root.path()}).ok);
  EXPECT_EQ(server.messages("initialize").size(), 2u);
  const auto opens = server.messages("textDocument/didOpen");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1]["params"]["textDocument"]["version"], 1);
}

TEST_F(LspToolCalls, ServerEnvironmentLacksModelKeys) {
  ::setenv("ZEL_AGENT_MODEL_API_KEY", "sk-secret", 1);
  // A "server" that writes its environment down and ends.
  test_support::TempDir root;
  const std::filesystem::path dump = root / "env.txt";
  write_file(root / "a.sh", "x");
  LspServerConfig config{"sh", {"-c", "env > " + dump.string()}, std::nullopt};
  LspTool tool({{".sh", config}}, {});
  (void)call(tool, {{"path", "a.sh"}}, {root.path()});
  std::ifstream in(dump);
  const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(env.find("sk-secret"), std::string::npos);
  ::unsetenv("ZEL_AGENT_MODEL_API_KEY");
}

TEST_F(LspToolCalls, OneServerPerExtensionAndRoot) {
  FakeServer server(Json::array({steps(handshake(), Json::parse(R"([{"serve": true}])"))}));
  test_support::TempDir first;
  test_support::TempDir second;
  for (const auto* dir : {&first, &second}) {
    write_file(*dir / "a.c", "int a;\n");
    write_file(*dir / "b.c", "int b;\n");
    write_file(*dir / "c.h", "int c;\n");
  }
  LspTool tool({{".c", server.config()}, {".h", server.config()}}, {});
  const Json symbols = {{"operation", "document_symbol"}};
  auto at = [&](const char* path, const test_support::TempDir& root) {
    Json args = symbols;
    args["path"] = path;
    return call(tool, args, {root.path()}).ok;
  };
  EXPECT_TRUE(at("a.c", first));
  EXPECT_TRUE(at("b.c", first));
  EXPECT_EQ(tool.running(), 1u);
  EXPECT_TRUE(at("c.h", first));
  EXPECT_TRUE(at("a.c", second));
  EXPECT_EQ(tool.running(), 3u);
  EXPECT_EQ(server.messages("initialize").size(), 3u);
  run(runtime_, tool.shutdown_all());
  EXPECT_EQ(tool.running(), 0u);
  EXPECT_EQ(server.messages("exit").size(), 3u);
}

}  // namespace
