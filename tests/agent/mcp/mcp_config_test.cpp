// mcp.json: reading with the reader's texts and positions, defaults, the written layout, the
// checks in their order, the save through a temporary file; and an entry read from a request.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/mcp/mcp_config.hpp"
#include "base/atomic_file.hpp"
#include "base/json_record.hpp"
#include "mcp_rig.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace agent::mcp;
using base::Json;

const std::string kAdvice = "——只支持对象格式，请删除该文件后到设置页重建";

std::string outcome(std::string_view text) {
  auto config = parse_mcp_config(text);
  return config ? "ok" : config.error();
}

TEST(McpConfigLoad, ReaderErrorsWithPositions) {
  struct Case {
    std::string text;
    std::string error;  // between the prefix and the advice; "ok" for a success
  };
  const std::vector<Case> cases = {
      {"", "ok"},
      {" \n\t\u3000 ", "ok"},
      {"{}", "ok"},
      {"[]", "invalid type: sequence, expected struct McpConfig at line 1 column 0"},
      {"null", "invalid type: null, expected struct McpConfig at line 1 column 4"},
      {R"({"a":{"type":"stdio","command":"x"}} x)", "trailing characters at line 1 column 38"},
      {R"({"a":{"type":"stdio","command":"x","enabled":null}})",
       "invalid type: null, expected a boolean at line 1 column 51"},
      {R"({"a":{"type":"stdio","command":"x","approval":null}})",
       "invalid type: null, expected a string at line 1 column 52"},
      {R"({"a":{"type":"stdio","command":"x","tools":null}})",
       "invalid type: null, expected struct ToolsFilter at line 1 column 49"},
      {R"({"a":{"type":"stdio","command":"x","timeout_secs":-1}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 54"},
      {R"({"a":{"type":"stdio","command":"x","timeout_secs":2.5}})",
       "invalid type: floating point `2.5`, expected u64 at line 1 column 55"},
      {R"({"a":{"type":"stdio","command":"x","tools":["read_*"]}})",
       "invalid type: string \"read_*\", expected a sequence at line 1 column 55"},
      {R"({"a":{"type":"stdio","command":"x","tools":[[],[],[]]}})",
       "invalid length 3, expected 2 elements in sequence at line 1 column 55"},
      {R"({"a":{"type":"stdio","command":"x","login_url":"a","authorize_url":"b"}})",
       "duplicate field `authorize_url` at line 1 column 72"},
      {R"({"a":{"type":"stdio","command":"x","type":"stdio"}})",
       "duplicate field `type` at line 1 column 51"},
      {R"({"a":{"type":"sse","url":"u"}})",
       "unknown variant `sse`, expected `stdio` or `http` at line 1 column 30"},
      {R"({"a":{"command":"x"}})", "missing field `type` at line 1 column 21"},
      {R"({"a":[]})", "invalid type: sequence, expected struct McpServerEntry at line 1 column 8"},
      // A syntax error after a bad entry is reported first: entries are read once the object ends.
      {R"({"a":{"type":"http"},"b":})", "expected value at line 1 column 26"},
      // Lines count from the first character that is not white space.
      {"\n\n{\n\"a\": {\"type\": \"http\"}\n}", "missing field `url` at line 3 column 1"},
  };
  for (const auto& c : cases) {
    const std::string expected = c.error == "ok" ? "ok" : "mcp.json 解析失败：" + c.error + kAdvice;
    EXPECT_EQ(outcome(c.text), expected) << c.text;
  }
}

TEST(McpConfigLoad, DefaultsNullsAliasesAndPluginPaths) {
  auto config = parse_mcp_config(R"({
    "b": {"type": "stdio", "command": "node"},
    "a": {"command": "C:\\tools\\srv.exe", "args": ["a\\b"], "env": {"P": "x\\y"}, "type": "stdio",
          "source": "plugin:demo", "timeout_secs": null, "oauth": null, "description": null, "Enabled": false,
          "login_url": "https://login.example/"},
    "m": {"type": 1, "url": "http://h/mcp", "source": "market:demo", "oauth": [null], "tools": [["read_*"], ["*"]]},
    "b": {"type": "stdio", "command": "later", "url": "ignored", "headers": {"X": "1"}}
  })");
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->size(), 3u);
  const McpServerEntry& b = config->at("b");
  EXPECT_EQ(std::get<StdioTransport>(b.transport), (StdioTransport{"later", {}, {}}));
  EXPECT_TRUE(b.enabled);
  EXPECT_EQ(b.approval, "on-request");
  EXPECT_FALSE(b.timeout_secs || b.oauth || b.authorize_url || b.description || b.source);
  EXPECT_EQ(b.tools, ToolsFilter{});
  const McpServerEntry& a = config->at("a");
  EXPECT_TRUE(a.enabled);  // "Enabled" is no member of the entry
  EXPECT_EQ(std::get<StdioTransport>(a.transport).command, "C:/tools/srv.exe");
  EXPECT_EQ(std::get<StdioTransport>(a.transport).args, std::vector<std::string>{"a/b"});
  EXPECT_EQ(std::get<StdioTransport>(a.transport).env.at("P"), "x\\y");
  EXPECT_EQ(a.authorize_url, "https://login.example/");
  const McpServerEntry& m = config->at("m");
  EXPECT_EQ(std::get<HttpTransport>(m.transport).url, "http://h/mcp");
  EXPECT_EQ(m.oauth, OAuthCfg{});
  EXPECT_TRUE(tools_filter_admits(ToolsFilter{{"read_*"}, {}}, "read_file"));
  EXPECT_FALSE(tools_filter_admits(ToolsFilter{{"read_*"}, {}}, "write_file"));
  EXPECT_FALSE(tools_filter_admits(m.tools, "read_file"));  // deny "*" hides every tool
  EXPECT_FALSE(tools_filter_admits(ToolsFilter{{"read_file"}, {"read_*"}}, "read_file"));
  EXPECT_TRUE(tools_filter_admits(ToolsFilter{{"re*d"}, {}}, "re*d"));
  EXPECT_FALSE(tools_filter_admits(ToolsFilter{{"re*d"}, {}}, "read"));
  EXPECT_FALSE(tools_filter_admits(ToolsFilter{{""}, {}}, "x"));
  EXPECT_TRUE(tools_filter_admits(ToolsFilter{}, "anything"));
  // A backslash stays where the source is no plug-in.
  auto market = parse_mcp_config(R"({"x":{"type":"stdio","command":"C:\\a","source":"plugin"}})");
  EXPECT_EQ(std::get<StdioTransport>(market->at("x").transport).command, "C:\\a");
}

TEST(McpConfigFile, MissingUnreadableAndRoundTrip) {
  test_support::TempDir dir;
  EXPECT_EQ(load_mcp_config(dir / "mcp.json").value(), McpConfig{});
  std::ofstream(dir / "bad.json") << "\xff\xfe{}";
  EXPECT_EQ(load_mcp_config(dir / "bad.json").error(),
            "mcp.json 读取失败：stream did not contain valid UTF-8");

  const std::string written = R"({
  "a": {
    "enabled": false,
    "type": "http",
    "url": "https://example.com/mcp",
    "headers": {
      "A": "1",
      "B": "2"
    },
    "approval": "always",
    "timeout_secs": 30,
    "tools": {
      "allow": [
        "x*"
      ],
      "deny": []
    },
    "oauth": {
      "client_id": "cid",
      "scopes": []
    },
    "authorize_url": "https://example.com/login",
    "description": "d",
    "source": "market:x"
  },
  "b": {
    "enabled": true,
    "type": "stdio",
    "command": "node",
    "args": [],
    "env": {},
    "approval": "on-request",
    "tools": {
      "allow": [],
      "deny": []
    }
  }
})";
  std::ofstream(dir / "mcp.json") << written;
  auto config = load_mcp_config(dir / "mcp.json");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(write_mcp_config(*config), written);
  ASSERT_TRUE(save_mcp_config(*config, dir / "copy.json"));
  EXPECT_EQ(mcp_test::read_file(dir / "copy.json"), written);
  EXPECT_EQ(write_mcp_config({}), "{}");

  // Read with login_url and unordered maps, written back in the file's own layout.
  auto reordered = parse_mcp_config(
      R"({"z":{"type":"http","url":"u","headers":{"B":"2","A":"1","A":"3"},"login_url":"https://l/"}})");
  ASSERT_TRUE(reordered);
  const std::string text = write_mcp_config(*reordered);
  EXPECT_NE(text.find("\"headers\": {\n      \"A\": \"3\",\n      \"B\": \"2\"\n    }"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"authorize_url\": \"https://l/\""), std::string::npos);
  EXPECT_EQ(text.find("login_url"), std::string::npos);
}

McpServerEntry stdio_entry(std::string command = "node") {
  McpServerEntry e;
  e.transport = StdioTransport{std::move(command), {}, {}};
  return e;
}

McpServerEntry http_entry(std::string url) {
  McpServerEntry e;
  e.transport = HttpTransport{std::move(url), {}};
  return e;
}

TEST(McpConfigValidate, ChecksInOrder) {
  struct Case {
    std::string name;
    McpServerEntry entry;
    std::string message;  // "" when valid
  };
  auto with = [](McpServerEntry e, auto change) {
    change(e);
    return e;
  };
  const std::string n64(64, 'a');
  const std::vector<Case> cases = {
      {n64, stdio_entry(), ""},
      {n64 + "a", stdio_entry(), "名称「" + n64 + "a」不合规（仅字母/数字/_/-，≤64）"},
      {"", stdio_entry(), "名称「」不合规（仅字母/数字/_/-，≤64）"},
      {"a b", http_entry("::"), "名称「a b」不合规（仅字母/数字/_/-，≤64）"},
      {"a.b", stdio_entry(), "名称「a.b」不合规（仅字母/数字/_/-，≤64）"},
      {"文件", stdio_entry(), "名称「文件」不合规（仅字母/数字/_/-，≤64）"},
      {"s", stdio_entry(" \t "), "s: command 不能为空"},
      {"h", http_entry("ftp://x/"), "h: 不支持的 URL 协议「ftp」"},
      {"h", http_entry(" HTTPS://x/mcp "), ""},
      {"h", http_entry("localhost:8080"), "h: 不支持的 URL 协议「localhost」"},
      {"h", http_entry("127.0.0.1:8080"), "h: URL 非法（relative URL without a base）"},
      {"h", http_entry("http://x:99999/"), "h: URL 非法（invalid port number）"},
      {"h", http_entry(""), "h: URL 非法（relative URL without a base）"},
      {"a", with(stdio_entry(), [](auto& e) { e.approval = "On-Request"; }),
       "a: approval 非法（On-Request）——合法值 never | on-request | always"},
      {"a", with(stdio_entry(), [](auto& e) { e.approval = ""; }),
       "a: approval 非法（）——合法值 never | on-request | always"},
      {"t", with(stdio_entry(), [](auto& e) { e.timeout_secs = 0; }), "t: timeout_secs 须在 1..=3600"},
      {"t", with(stdio_entry(), [](auto& e) { e.timeout_secs = 3601; }), "t: timeout_secs 须在 1..=3600"},
      {"t", with(stdio_entry(), [](auto& e) { e.timeout_secs = 3600; }), ""},
      {"t", with(stdio_entry(), [](auto& e) { e.timeout_secs = 1; }), ""},
      {"l", with(stdio_entry(), [](auto& e) { e.authorize_url = "nope"; }),
       "l: 授权页地址无效（relative URL without a base）"},
      {"l", with(stdio_entry(), [](auto& e) { e.authorize_url = "file:///x"; }),
       "l: 授权页地址不支持的协议「file」"},
      // The approval is checked before the time-out.
      {"o",
       with(stdio_entry(),
            [](auto& e) {
              e.approval = "x";
              e.timeout_secs = 0;
            }),
       "o: approval 非法（x）——合法值 never | on-request | always"},
  };
  for (const auto& c : cases) {
    const auto message = validate_server_entry(c.name, c.entry);
    EXPECT_EQ(message.value_or(""), c.message) << c.name;
    // The installer's wording carries the name twice, the message unchanged.
    const auto wrapped = entry_validation_message(message, c.name);
    EXPECT_EQ(wrapped.value_or(""),
              c.message.empty() ? "" : "条目「" + c.name + "」配置未通过校验：" + c.message);
  }
  McpServerEntry e = stdio_entry();
  for (const auto& [text, mode] : std::vector<std::pair<std::string, agent::ApprovalMode>>{
           {"never", agent::ApprovalMode::Never},
           {"always", agent::ApprovalMode::Always},
           {"on-request", agent::ApprovalMode::OnRequest},
           {"Always", agent::ApprovalMode::OnRequest},
           {"", agent::ApprovalMode::OnRequest}}) {
    e.approval = text;
    EXPECT_EQ(parse_approval_mode(e), mode) << text;
  }
}

TEST(McpConfigSave, FirstInvalidEntryInNameOrderWritesNothing) {
  test_support::TempDir dir;
  McpConfig config{{"a", stdio_entry()}, {"b", stdio_entry("")}, {"c", http_entry("x")}};
  EXPECT_EQ(save_mcp_config(config, dir / "mcp.json").error(), "b: command 不能为空");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  EXPECT_TRUE(save_mcp_config({}, dir / "mcp.json"));
  EXPECT_EQ(mcp_test::read_file(dir / "mcp.json"), "{}");
  EXPECT_EQ(std::filesystem::status(dir / "mcp.json").permissions(), std::filesystem::perms(0600));
  // A save into a directory that does not exist fails with the system's text.
  EXPECT_EQ(save_mcp_config({}, dir / "none/mcp.json").error(), "No such file or directory (os error 2)");
  // The temporary name: ".mcp.json.<pid>.<n>.tmp".
  EXPECT_EQ(base::atomic_file_detail::temp_path_for("/d/mcp.json", 42, 0).filename(), ".mcp.json.42.0.tmp");
}

TEST(McpServerEntryCodec, FromAParsedValue) {
  struct Case {
    std::string json;
    std::string error;  // "" for a success
  };
  const std::vector<Case> cases = {
      {R"({"type":"stdio","command":"node"})", ""},
      {R"({"type":"http","url":"u"})", ""},
      {R"({"type":"http"})", "missing field `url`"},
      {R"({"type":"stdio","args":[]})", "missing field `command`"},
      {R"({"command":"x","enabled":false})", "missing field `type`"},
      {R"({"type":"Stdio","command":"x"})", "unknown variant `Stdio`, expected `stdio` or `http`"},
      {R"({"type":"streamable-http","url":"x"})",
       "unknown variant `streamable-http`, expected `stdio` or `http`"},
      {R"({"type":1,"url":"x"})", ""},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"stdio","command":"x","enabled":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"type":"stdio","command":"x","args":null})", "invalid type: null, expected a sequence"},
      {R"({"type":"stdio","command":"x","args":["x",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"stdio","command":"x","env":[]})", "invalid type: sequence, expected a map"},
      {R"({"type":"stdio","command":"x","tools":null})", "invalid type: null, expected struct ToolsFilter"},
      {R"({"type":"stdio","command":"x","oauth":5})", "invalid type: integer `5`, expected struct OAuthCfg"},
      {R"({"type":"stdio","command":"x","timeout_secs":-5})", "invalid value: integer `-5`, expected u64"},
      {R"({"type":"http","url":"u","login_url":"a","authorize_url":"b"})", "duplicate field `authorize_url`"},
      {R"(["stdio","x"])", "invalid type: sequence, expected struct McpServerEntry"},
  };
  for (const auto& c : cases) {
    auto entry = decode_server_entry_value(Json::parse(c.json));
    EXPECT_EQ(entry ? "" : entry.error().display(), c.error) << c.json;
  }
  auto entry = decode_server_entry_value(Json::parse(R"({"type":"stdio","command":"node","tools":[["a"]],
      "oauth":{"client_id":null}})"));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->tools, (ToolsFilter{{"a"}, {}}));
  EXPECT_EQ(entry->oauth, OAuthCfg{});
  EXPECT_EQ(transport_kind(entry->transport), "stdio");
  EXPECT_EQ(transport_kind(Transport(HttpTransport{})), "http");
  EXPECT_EQ(default_approval(), "on-request");

  // A transport on its own: an object, or an array with the tag first.
  auto alone = [](const char* text) {
    auto t = base::json::decode_value<Transport>(Json::parse(text));
    return t ? std::string(transport_kind(*t)) : t.error().display();
  };
  EXPECT_EQ(alone(R"({"url":"u","type":"http"})"), "http");
  EXPECT_EQ(alone(R"(["stdio","ls",[]])"), "stdio");
  EXPECT_EQ(alone(R"(["http"])"),
            "invalid length 0, expected struct variant Transport::Http with 2 elements");
  EXPECT_EQ(alone(R"([])"), "missing field `type`");
}

}  // namespace
