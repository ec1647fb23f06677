// The market index reader: which entries of a document it admits, which it counts as refused and
// which it drops silently, the defaults of an admitted entry, the checks of each entry type, and
// the built-in catalogue read through it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/connector_config_check.hpp"
#include "agent/app/core/tool_selection_json.hpp"
#include "agent/app/market/market_catalogue.hpp"
#include "agent/app/market/market_index.hpp"
#include "base/json_reader.hpp"
#include "support/log_capture.hpp"

namespace agent::app::market_index_test {
namespace {

using base::Json;

// An empty front_name means the front matter repeats the entry name, which the reader demands;
// passing another one builds the mismatch case.
Json skill(std::string name, std::string front_name = "") {
  if (front_name.empty()) front_name = name;
  return Json{{"type", "skill"},
              {"name", name},
              {"version", "1.0.0"},
              {"skill",
               {{"source", "inline"},
                {"files", {{"SKILL.md", "---\nname: " + front_name + "\ndescription: d\n---\nbody\n"}}}}}};
}

// The default files hold only skills/a/SKILL.md. A manifest listing "skills/a" is therefore
// complete, while one listing "skills/b" is refused for its missing file.
Json plugin(std::string name, Json manifest,
            Json files = Json{{"skills/a/SKILL.md", "---\nname: a\n---\n"}}) {
  return Json{{"type", "plugin"}, {"name", name}, {"plugin", {{"manifest", manifest}, {"files", files}}}};
}

Json connector(std::string name, Json transport) {
  return Json{{"type", "connector"}, {"name", name}, {"connector", {{"transport", transport}}}};
}

// `type` goes into the manifest only. A team is still an index entry of type "expert", told apart
// by the bundle inside it.
Json expert(std::string name, Json profile, std::string type = "expert") {
  return Json{
      {"type", "expert"},
      {"name", name},
      {"expert", {{"manifest", {{"format", "zel-expert-bundle/1"}, {"type", type}, {"profile", profile}}}}}};
}

// The caller must pass members as a JSON array; an empty one makes the team the reader refuses.
Json team_profile(std::string id, Json members) {
  return Json{{"id", id}, {"leader", {{"name", "L"}, {"prompt", "lead"}}}, {"members", members}};
}

// Returns text because the reader takes a document as text, so each case passes through parsing as
// well as the entry checks.
std::string index_of(std::vector<Json> entries) { return Json{{"entries", entries}}.dump(); }

// One entry with its expected fate. An admitted row has an empty refusal too, so `admitted` is
// what separates it from a silent refusal.
struct Row {
  std::string label;
  Json entry;
  bool admitted;
  std::string refusal;  // the logged reason; empty when the refusal is silent
};

TEST(MarketIndex, AdmitsGoodEntriesAndRefusesBadOnesWithTheirReasons) {
  // In nlohmann's brace lists, a list made wholly of pairs that start with a string becomes an
  // object, and other lists become arrays. {"skills/a"} is thus an array of one string, and an
  // extra or missing pair of braces changes the shape under test.
  const Json good_plugin_manifest{{"name", "pdf"}, {"skills", {"skills/a"}}};
  // Refusals fall in two groups. A non-object, an unknown type, a malformed name or a payload that
  // is no object leaves no skip line, while an entry past those checks is refused with a reason. A
  // setting whose type is the number 3 is admitted, though the word "int" is refused: only a text
  // value is held against the permitted words.
  const std::vector<Row> rows = {
      {"skill", skill("web-tools"), true, ""},
      {"plugin", plugin("pdf", good_plugin_manifest), true, ""},
      {"http connector", connector("api", {{"type", "http"}, {"url", "https://x"}}), true, ""},
      {"stdio connector", connector("srch", {{"type", "stdio"}, {"command", "npx"}}), true, ""},
      {"expert", expert("analyst", {{"id", "analyst"}, {"name", "A"}, {"prompt", "p"}}), true, ""},
      {"team", expert("crew", team_profile("crew", Json::array({Json{{"id", "m"}}})), "team"), true, ""},
      {"not an object", Json("skill"), false, ""},
      {"fifth type", Json{{"type", "theme"}, {"name", "x"}, {"theme", Json::object()}}, false, ""},
      {"upper-case name", skill("Web"), false, ""},
      {"65-byte name", skill(std::string(65, 'a')), false, ""},
      {"skill payload array", Json{{"type", "skill"}, {"name", "arr"}, {"skill", Json::array()}}, false, ""},
      {"reserved name", skill("create-team"), false, "保留名 create-team"},
      {"front matter names another", skill("mine", "theirs"), false,
       "frontmatter name「theirs」与条目 name「mine」不一致"},
      {"climbing file key",
       Json{{"type", "skill"},
            {"name", "climb"},
            {"skill", {{"files", {{"SKILL.md", "---\nname: climb\n---\n"}, {"../x", "x"}}}}}},
       false, "「../x」含非法路径段（.. / 根等）"},
      {"plug-in with settings only",
       plugin("cfg", {{"name", "cfg"}, {"userConfig", Json::array({Json{{"key", "k"}}})}}), false,
       "组件全空（skills/mcpServers/commands/agents 均未声明）"},
      {"plug-in skill without its file", plugin("nofile", {{"name", "nofile"}, {"skills", {"skills/b"}}}),
       false, "skills 路径「skills/b」缺 skills/b/SKILL.md 文件"},
      {"plug-in skill with trailing slash", plugin("slash", {{"name", "slash"}, {"skills", {"skills/a/"}}}),
       false, "skills 路径「skills/a/」末段不合规"},
      {"plug-in setting of type int",
       plugin(
           "intcfg",
           {{"name", "intcfg"}, {"skills", {"skills/a"}}, {"userConfig", {{{"key", "n"}, {"type", "int"}}}}}),
       false, "userConfig「n」type 非法：int（仅 string/number/boolean，敏感项加 sensitive=true）"},
      {"plug-in setting with numeric type",
       plugin("numcfg",
              {{"name", "numcfg"}, {"skills", {"skills/a"}}, {"userConfig", {{{"key", "n"}, {"type", 3}}}}}),
       true, ""},
      {"plug-in connector of type sse",
       plugin("ssep", {{"name", "ssep"}, {"mcpServers", {{"s", {{"type", "sse"}, {"url", "https://x"}}}}}}),
       false,
       "连接器「s」配置非法：type 填 sse 已不再支持——请把 type 改为 http 或 "
       "streamable-http，地址使用服务器的 /mcp 端点"},
      {"plug-in agent with bad tools",
       plugin("agp",
              {{"name", "agp"}, {"agents", {{{"id", "helper"}, {"title", "H"}, {"tools", {{"x", 1}}}}}}}),
       false,
       R"(agents「helper」tools 非法：只支持 {"all":true} / {"allow":[…]} / {"deny":[…]} 或原生 {"mode":…})"},
      {"manifest named otherwise", plugin("named", {{"name", "other"}, {"skills", {"skills/a"}}}), false,
       "manifest name「other」与条目 name「named」不一致"},
      {"empty team", expert("empty", team_profile("empty", Json::array()), "team"), false,
       "团队包 profile 缺成员"},
      {"expert id mismatch", expert("ex", {{"id", "other"}, {"name", "A"}, {"prompt", "p"}}), false,
       "包内档案 id「other」与条目 name「ex」不一致"},
      {"expert without prompt", expert("np", {{"id", "np"}, {"name", "A"}, {"prompt", "  "}}), false,
       "专家包 profile 缺 prompt（人设提示词）"},
      {"connector without transport",
       Json{{"type", "connector"}, {"name", "nt"}, {"connector", Json::object()}}, false, "transport 非法："},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // Made anew for each row so that lines of one case cannot satisfy the next. The level is
    // lowered to debug so that the check for no skip line covers quiet messages as well.
    test_support::LogCapture log(*base::LogFilter::parse("debug"));
    // Each index holds a single entry, so the two counts below are 0 or 1 and always opposite.
    const ParsedMarketIndex parsed = parse_market_index("src", index_of({row.entry}));
    EXPECT_EQ(parsed.entries.size(), row.admitted ? 1u : 0u);
    EXPECT_EQ(parsed.skipped, row.admitted ? 0u : 1u);
    const std::string text = log.text();
    // Silent concerns the log alone: the entry was still counted in `skipped` above.
    if (row.refusal.empty()) {
      EXPECT_EQ(text.find("跳过"), std::string::npos) << text;
    } else {
      // For the reserved name the line is "市场 src 条目 skill/create-team 跳过：保留名 create-team". The
      // const operator[] needs its key to exist, so a row with a refusal must have text under both
      // type and name; the row that is a bare string is spared by its empty refusal.
      const std::string line = "市场 src 条目 " + row.entry["type"].get<std::string>() + "/" +
                               row.entry["name"].get<std::string>() + " 跳过：" + row.refusal;
      // Searching for a part lets a row give only the start of its reason, as "transport 非法："
      // does.
      EXPECT_NE(text.find(line), std::string::npos) << text;
    }
  }
}

TEST(MarketIndex, DocumentsItCannotUseGiveNothing) {
  // The cases are broken text, entries that are an object, no entries at all, an array at the top,
  // and an empty document.
  for (const std::string text : {"not json", R"({"entries": {"a": 1}})", R"({"name": "x"})", "[1]", ""}) {
    const ParsedMarketIndex parsed = parse_market_index("src", text);
    EXPECT_TRUE(parsed.entries.empty()) << text;
    // Zero, because no entry was ever reached; the count is for refused entries and not for
    // unusable documents.
    EXPECT_EQ(parsed.skipped, 0u) << text;
  }
}

TEST(MarketIndex, TheFirstEntryOfATypeAndNameWinsEvenWhenRefused) {
  Json bad = skill("dup");
  // Without SKILL.md the first skill is refused, yet it has already claimed the pair skill and
  // "dup". The good skill after it is dropped as a repeat, while the plug-in of the same name has
  // another type and passes.
  bad["skill"]["files"] = Json::object();
  const ParsedMarketIndex parsed =
      parse_market_index("src", index_of({bad, skill("dup"),
                                          Json{{"type", "plugin"},
                                               {"name", "dup"},
                                               {"plugin",
                                                {{"manifest", {{"name", "dup"}, {"skills", {"skills/a"}}}},
                                                 {"files", {{"skills/a/SKILL.md", "x"}}}}}}}));
  ASSERT_EQ(parsed.entries.size(), 1u);
  EXPECT_EQ(parsed.entries[0].type, "plugin");
  // Three entries give one admitted and one skipped, so the repeat is left out of the count.
  EXPECT_EQ(parsed.skipped, 1u);
}

TEST(MarketIndex, AdmittedEntriesTakeTheirDefaults) {
  Json plain = skill("plain");
  plain.erase("version");
  Json numbered = skill("numbered");
  // A version must be text: the number 2 is treated like a missing version and becomes "0.0.0".
  // Likewise the tag 1 is dropped while "kept" stays.
  numbered["version"] = 2;
  numbered["tags"] = Json::array({1, "kept"});
  Json empty_version = skill("empty-version");
  // An empty version is still text, so it is kept as it is and does not turn into "0.0.0".
  empty_version["version"] = "";
  empty_version["display_name"] = "显示";
  const ParsedMarketIndex parsed = parse_market_index("src", index_of({plain, numbered, empty_version}));
  ASSERT_EQ(parsed.entries.size(), 3u);
  EXPECT_EQ(parsed.entries[0].version, "0.0.0");
  EXPECT_EQ(parsed.entries[0].market, "src");
  EXPECT_EQ(parsed.entries[0].display_name, "");
  // The payload is the value of the member named after the entry's type, passed on unchanged.
  EXPECT_EQ(parsed.entries[0].payload, plain["skill"]);
  EXPECT_EQ(parsed.entries[1].version, "0.0.0");
  EXPECT_EQ(parsed.entries[1].tags, std::vector<std::string>{"kept"});
  EXPECT_EQ(parsed.entries[2].version, "");
  EXPECT_EQ(parsed.entries[2].display_name, "显示");
}

TEST(MarketIndex, ManifestsAreFoundInlineOrAmongTheFiles) {
  // The first file does not parse, and the search goes on to the second instead of giving up.
  const Json from_file{
      {"files", {{"zel-plugin/plugin.json", "not json"}, {".claude-plugin/plugin.json", R"({"name":"c"})"}}}};
  EXPECT_EQ(plugin_payload_manifest(from_file), Json({{"name", "c"}}));
  // With no further file to try, a broken manifest means no manifest.
  EXPECT_FALSE(plugin_payload_manifest(Json{{"files", {{"zel-plugin/plugin.json", "{"}}}}));
  // A payload that carries the format and type members itself serves as its own manifest.
  const Json self{{"format", "zel-expert-bundle/1"}, {"type", "expert"}};
  EXPECT_EQ(expert_bundle_manifest(self), self);
  // The finder accepts whatever parses, here an array, so a caller must check the shape before
  // reading members. A text under "manifest", as in the next check, is not taken.
  EXPECT_EQ(expert_bundle_manifest(Json{{"files", {{"zel-expert/expert.json", "[1]"}}}}), Json::array({1}));
  EXPECT_FALSE(expert_bundle_manifest(Json{{"manifest", "text"}}));
}

TEST(MarketCatalogue, TheBuiltInCatalogueReadsWhole) {
  const ParsedMarketIndex parsed = parse_market_index(kBuiltinMarketId, builtin_market_catalogue());
  // A mistake in a built-in entry shows up here as a skip, since the catalogue goes through the
  // same checks as other indexes.
  EXPECT_EQ(parsed.skipped, 0u);
  std::vector<std::string> names;
  for (const auto& entry : parsed.entries) {
    EXPECT_EQ(entry.market, "zel-official");
    names.push_back(entry.type + "/" + entry.name);
  }
  const std::vector<std::string> expected = {"skill/frontend-design",       "skill/grill-me",
                                             "skill/grill-with-docs",       "connector/apifox",
                                             "connector/open-websearch",    "expert/api-debug-expert",
                                             "expert/code-review-team",     "expert/data-analyst",
                                             "expert/due-diligence-expert", "expert/frontend-expert"};
  // Order counts as well as content, so moving an entry in the catalogue means changing this list.
  EXPECT_EQ(names, expected);
  // Parsed a second time because this display name belongs to the top of the document, not to one
  // of its entries.
  const auto document = base::parse_json_text(builtin_market_catalogue(), base::decode_json_value);
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["display_name"], "官方市场");
  // The apifox endpoint is a build setting; unset, it points at a reserved name.
  const std::string url = parsed.entries[3].payload["transport"]["url"];
  EXPECT_TRUE(url.starts_with("https://")) << url;
}

TEST(ConnectorConfigCheck, AcceptsTheFormsPeopleWriteAndRefusesTheRest) {
  // One string serves both outcomes: the loop takes exactly "stdio" or "http" as success and
  // anything else as the expected message.
  struct Case {
    Json config;
    std::string kind_or_error;  // "stdio"/"http" on success, else the message
    std::string approval = "on-request";
  };
  // Without a type, url means http and command means stdio. Underscores in an approval become
  // hyphens before the check, so "on_request" passes and "always_" is reported as "always-".
  // Letter case is not adjusted. An approval that is not text falls back to "on-request", but an
  // empty text is refused.
  const std::vector<Case> cases = {
      {{{"url", "https://x/mcp"}}, "http"},
      {{{"command", "npx"}}, "stdio"},
      {{{"args", {"a"}}}, "缺 type/url/command，无法判定传输方式"},
      {{{"type", "sse"}, {"url", "https://x"}},
       "type 填 sse 已不再支持——请把 type 改为 http 或 streamable-http，地址使用服务器的 /mcp 端点"},
      {{{"type", "streamable-http"}, {"url", "https://x"}}, "http"},
      {{{"url", "https://x"}, {"approval", "on_request"}}, "http"},
      {{{"url", "https://x"}, {"approval", "never"}}, "http", "never"},
      {{{"url", "https://x"}, {"approval", true}}, "http"},
      {{{"url", "https://x"}, {"approval", "always_"}}, "approval 非法：always-"},
      {{{"url", "https://x"}, {"approval", "Always"}}, "approval 非法：Always"},
      {{{"url", "https://x"}, {"approval", ""}}, "approval 非法："},
      {Json::array(), "配置必须是对象"},
      {Json("text"), "配置必须是对象"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    auto spec = check_connector_config(c.config);
    if (c.kind_or_error == "stdio" || c.kind_or_error == "http") {
      ASSERT_TRUE(spec) << spec.error();
      EXPECT_EQ(mcp::transport_kind(spec->transport), c.kind_or_error);
      EXPECT_EQ(spec->approval, c.approval);
    } else {
      ASSERT_FALSE(spec);
      EXPECT_EQ(spec.error(), c.kind_or_error);
    }
  }
  // "SSE" in capitals is not caught as the outdated word and fails at decoding instead.
  auto capitals = check_connector_config(Json{{"type", "SSE"}, {"url", "https://x"}});
  ASSERT_FALSE(capitals);
  EXPECT_EQ(capitals.error().find("type 填 sse"), std::string::npos);

  // authorize_url is present but is a number. It is dropped, and login_url does not step in for
  // it, in contrast to the next configuration, where authorize_url is absent.
  auto rich = check_connector_config(Json{{"url", "https://x"},
                                          {"oauth", true},
                                          {"auth_inputs", {{{"key", "k"}}}},
                                          {"authorize_url", 5},
                                          {"login_url", "https://login"},
                                          {"description", "d"}});
  ASSERT_TRUE(rich);
  EXPECT_TRUE(rich->oauth.has_value());
  EXPECT_EQ(rich->auth_inputs.size(), 1u);
  EXPECT_FALSE(rich->authorize_url.has_value());
  EXPECT_EQ(rich->description, "d");
  // With authorize_url absent, login_url supplies its value. An empty oauth object counts as no
  // oauth, while `true` above switched it on.
  auto login = check_connector_config(
      Json{{"url", "https://x"}, {"login_url", "https://login"}, {"oauth", Json::object()}});
  ASSERT_TRUE(login);
  EXPECT_EQ(login->authorize_url, "https://login");
  EXPECT_FALSE(login->oauth.has_value());
}

TEST(ToolSelectionJson, ShorthandsAndTheStoredForm) {
  // A null, which is what an omitted selection amounts to, allows all tools.
  EXPECT_EQ(tool_selection_from_json(nullptr), ToolSelection{ToolSelection::All{}});
  EXPECT_EQ(tool_selection_from_json(Json{{"all", true}}), ToolSelection{ToolSelection::All{}});
  // The list mixes a text and a number; the number is dropped without refusing the selection.
  EXPECT_EQ(tool_selection_from_json(Json{{"allow", {"read", 1}}}),
            ToolSelection{ToolSelection::Allow{{"read"}}});
  EXPECT_EQ(tool_selection_from_json(Json{{"deny", {"shell"}}}),
            ToolSelection{ToolSelection::Deny{{"shell"}}});
  EXPECT_EQ(tool_selection_from_json(Json{{"mode", "allow"}, {"names", {"a"}}}),
            ToolSelection{ToolSelection::Allow{{"a"}}});
  EXPECT_FALSE(tool_selection_from_json(Json{{"mode", "some"}}));
  EXPECT_EQ(tool_selection_from_json(Json::array()).error(), "必须是对象");
  // {"all": false} is refused and not read as "no tools", so the short form has a single meaning.
  EXPECT_EQ(tool_selection_from_json(Json{{"all", false}}).error(),
            R"(只支持 {"all":true} / {"allow":[…]} / {"deny":[…]} 或原生 {"mode":…})");
}

// A value that reads as the stored form is taken as stored, whatever short-form members it also
// carries.
TEST(ToolSelectionJson, TheStoredFormIsReadBeforeTheShortForms) {
  // In the second case mode "deny" with names ["a"] gives Deny{"a"}, and the allow list with "b"
  // has no effect. Reading the short forms first would turn that into Allow{"b"}, the opposite
  // kind of selection.
  const struct {
    Json value;
    ToolSelection selection;
  } cases[] = {
      {Json{{"mode", "all"}, {"deny", {"x"}}}, ToolSelection{ToolSelection::All{}}},
      {Json{{"mode", "deny"}, {"names", {"a"}}, {"allow", {"b"}}}, ToolSelection{ToolSelection::Deny{{"a"}}}},
      {Json{{"mode", "allow"}, {"names", {"a"}}, {"all", true}}, ToolSelection{ToolSelection::Allow{{"a"}}}},
  };
  for (const auto& c : cases) EXPECT_EQ(tool_selection_from_json(c.value), c.selection) << c.value.dump();
}

}  // namespace
}  // namespace agent::app::market_index_test
