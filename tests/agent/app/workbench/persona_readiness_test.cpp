// The readiness of an expert: its skills, connectors and plug-ins item by item, the allow-listed
// tools that are not registered, and the count of items not ready.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/connectors/mcp_hub_rig.hpp"
#include "agent/app/market/plugin_rig.hpp"
#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_registry.hpp"
#include "agent/app/skills/skills_hub.hpp"
#include "agent/app/workbench/persona_readiness.hpp"
#include "agent/turn/turn_fixture.hpp"
#include "base/json_writer.hpp"

namespace agent::app::persona_readiness_test {
namespace {

namespace fs = std::filesystem;

// Drives connector_status_for_personas against a fixture's registries and compares the answers,
// mostly as written JSON text. The fixture opens the expert registry, the skills hub and the
// connector hub on paths under the plug-in rig's data directory, so what a test saves, installs or
// registers is what the call reads. A test saves an expert that names its items, sets up some of
// them and then asks by the expert's id. Where a service must be absent, a separate services value
// is built or copied, and the fixture's own stays whole.
std::string text(const Json& value) { return base::write_json_value(value); }

struct PersonaReadiness_ : ::testing::Test {
  // Declared before services, so it is destroyed after them: the registries and hubs hold paths
  // inside the rig's data directory.
  plugin_test::PluginRig rig;
  PersonaReadinessServices services;

  void SetUp() override {
    // The skills.json and mcp.json paths given to the two hubs below lie in this directory, so it
    // is created before either hub is opened.
    fs::create_directories(rig.data / "config");
    services.experts = std::make_shared<ExpertRegistry>(rig.data / "experts");
    services.skills =
        SkillsHub::open(rig.data / "data" / "skills", rig.data / "config" / "skills.json", std::nullopt);
    // The hub gets a fresh ToolRegistry. The tools an expert's allow list is checked against are
    // the ones a test registers in services.tools.
    services.hub = std::make_shared<McpHub>(rig.data / "config" / "mcp.json", rig.data, ToolRegistry());
    services.market = rig.market;
  }

  void save(ExpertProfile profile) {
    // A fatal assertion returns from this helper only; the calling test goes on and would then
    // fail on the answer.
    ASSERT_TRUE(save_expert_bundle(*services.experts, std::nullopt, profile));
  }

  // Selecting all tools names none in particular, so unknown_tools stays empty until a test
  // replaces the selection with an allow list.
  static ExpertProfile expert(std::string id) {
    ExpertProfile p;
    p.id = std::move(id);
    p.name = "分析师";
    p.prompt = "你是分析师。";
    p.tools = ToolSelection{ToolSelection::All{}};
    return p;
  }

  // Adding a connector and giving it a status are two steps. With nullopt the second is skipped,
  // which leaves a connector that is configured but has never reported a status.
  void add_connector(const std::string& name, std::optional<ConnectorStatus> status,
                     const char* description) {
    mcp::McpServerEntry entry = hub_test::stdio_entry("/bin/true");
    entry.description = description;
    ASSERT_TRUE(services.hub->add_user_connector(name, entry));
    if (status) services.hub->set_connector_status(name, *status, std::nullopt, {}, 0);
  }
};
using PersonaReadiness = PersonaReadiness_;

TEST_F(PersonaReadiness, ReportsEachItemAndCountsWhatIsNotReady) {
  ExpertProfile p = expert("analyst");
  p.skills = {"report", "draft", "ghost"};
  p.connectors = {"search", "files"};
  p.plugins = {"kit", "off", "none"};
  // Of the two allowed names only fs_read is registered below, so "nope" is the one reported as
  // unknown.
  p.tools = ToolSelection{ToolSelection::Allow{{"fs_read", "nope"}}};
  save(p);
  plugin_test::write_skill(services.skills->user_root(), "report", "写报告");
  plugin_test::write_skill(services.skills->user_root(), "draft", "起草");
  ASSERT_TRUE(services.skills->set_skill_enabled(SkillSource::User, "draft", std::nullopt, false));
  add_connector("search", ConnectorStatus::Connected, "网页搜索");
  rig.install("kit", Json{{"description", "工具包"}});
  // The description is a number on purpose: the answer shows an empty text for it and the call
  // does not fail. The false installs the plug-in switched off.
  rig.install("off", Json{{"description", 3}}, false);
  services.tools.register_tool(std::make_shared<turn_test::FakeTool>("fs_read"));

  const auto answer = connector_status_for_personas(services, "analyst");
  ASSERT_TRUE(answer) << answer.error().text;
  // The count of 5 is draft (disabled), ghost (missing), files (unconfigured), off (disabled) and
  // none (missing). The unknown tool "nope" is listed but not counted. Rows keep the order in
  // which the expert names its items.
  EXPECT_EQ(
      text(*answer),
      R"({"id":"analyst","skills":[{"name":"report","status":"ready","description":"写报告"},)"
      R"({"name":"draft","status":"disabled","description":"起草"},)"
      R"({"name":"ghost","status":"missing","description":""}],)"
      R"("connectors":[{"name":"search","status":"connected","status_zh":"已连接","description":"网页搜索"},)"
      R"({"name":"files","status":"unconfigured","status_zh":"未配置","description":""}],)"
      R"("plugins":[{"name":"kit","status":"ready","description":"工具包"},)"
      R"({"name":"off","status":"disabled","description":""},)"
      R"({"name":"none","status":"missing","description":""}],)"
      R"("unknown_tools":["nope"],"missing":5})");
}

TEST_F(PersonaReadiness, EachConnectorStatusMapsToItsWordAndCount) {
  struct Case {
    const char* name;
    std::optional<ConnectorStatus> status;
    const char* word;
    const char* word_zh;
    int missing;
  };
  // Connecting counts as 0, the same as Connected, so a connector still starting up is not
  // reported as missing. A configured connector without a status reads as "disabled", which
  // differs from the "unconfigured" of a name the hub does not have.
  const Case cases[] = {
      {"a_connecting", ConnectorStatus::Connecting, "connecting", "连接中", 0},
      {"b_connected", ConnectorStatus::Connected, "connected", "已连接", 0},
      {"c_failed", ConnectorStatus::Failed, "failed", "连接失败", 1},
      {"d_needs_auth", ConnectorStatus::NeedsAuth, "needs_auth", "需要登录授权", 1},
      {"e_disabled", ConnectorStatus::Disabled, "disabled", "未启用", 1},
      {"f_never_connected", std::nullopt, "disabled", "未启用", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add_connector(c.name, c.status, "d");
    ExpertProfile p = expert("one");
    p.connectors = {c.name};
    // Saving under the same id replaces the expert of the round before. The hub gathers more
    // connectors with each round, but the answer covers only those the expert names, so index 0 is
    // this round's.
    save(p);
    const Json answer = *connector_status_for_personas(services, "one");
    EXPECT_EQ(answer["connectors"][0]["status"], c.word);
    EXPECT_EQ(answer["connectors"][0]["status_zh"], c.word_zh);
    EXPECT_EQ(answer["connectors"][0]["description"], "d");
    EXPECT_EQ(answer["missing"], c.missing);
  }
}

TEST_F(PersonaReadiness, MissingServicesReadAsNotFoundAndAnEmptyExpertIsReady) {
  ExpertProfile empty = expert("empty");
  save(empty);
  EXPECT_EQ(text(*connector_status_for_personas(services, "empty")),
            R"({"id":"empty","skills":[],"connectors":[],"plugins":[],"unknown_tools":[],"missing":0})");

  ExpertProfile p = expert("analyst");
  p.skills = {"report"};
  p.connectors = {"search"};
  p.plugins = {"kit"};
  p.tools = ToolSelection{ToolSelection::Allow{{"fs_read"}}};
  save(p);
  rig.install("kit", Json::object());
  add_connector("search", ConnectorStatus::Connected, "d");
  // Only the expert registry is kept. The plug-in and the connector were set up above, so the
  // words in the answer come from the absent services and not from absent items.
  PersonaReadinessServices bare{services.experts, nullptr, nullptr, nullptr, ToolRegistry()};
  // Without a skills hub the skill "report" is dropped from the answer and not counted, while the
  // connector and the plug-in keep their rows. That makes 2: search and kit. With an empty tool
  // registry fs_read becomes unknown, which again adds nothing to the count.
  EXPECT_EQ(text(*connector_status_for_personas(bare, "analyst")),
            R"({"id":"analyst","skills":[],"connectors":[{"name":"search","status":"unconfigured",)"
            R"("status_zh":"未配置","description":""}],"plugins":[{"name":"kit","status":"missing",)"
            R"("description":""}],"unknown_tools":["fs_read"],"missing":2})");
}

TEST_F(PersonaReadiness, AnUnknownExpertIsNotFound) {
  const AppError not_found{AppErrorKind::NotFound, "专家 'ghost'"};
  EXPECT_EQ(connector_status_for_personas(services, "ghost").error(), not_found);
  PersonaReadinessServices no_registry = services;
  no_registry.experts = nullptr;
  // A missing expert registry gives the same error as an unknown id, so a caller cannot tell the
  // two apart.
  EXPECT_EQ(connector_status_for_personas(no_registry, "ghost").error(), not_found);
  // A malformed id, here with capitals and a space, is a bad request and not a failed lookup.
  EXPECT_EQ(connector_status_for_personas(services, "Bad Id").error(),
            (AppError{AppErrorKind::BadRequest, "专家 id「Bad Id」非法"}));
}

}  // namespace
}  // namespace agent::app::persona_readiness_test
