// The save_expert tool and the expert requests over a user experts directory.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <nlohmann/json.hpp>

#include "agent/app/personas/expert_bundle.hpp"
#include "agent/app/personas/expert_methods.hpp"
#include "agent/app/personas/expert_save_tool.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "expert_rig.hpp"
#include "support/temp_dir.hpp"

namespace agent::app::expert_methods_test {
namespace {

namespace fs = std::filesystem;
using namespace expert_rig;

// The author and version differ from the tool's defaults, "我" and "1.0.0", so a test can tell a
// value that was kept from one that was filled in.
ExpertProfile expert(std::string id) {
  ExpertProfile p;
  p.id = std::move(id);
  p.name = "分析师";
  p.avatar = "a.png";
  p.author = "张三";
  p.version = "2.1.0";
  p.prompt = "你是分析师。";
  p.skills = {"s1"};
  p.tags = {"t"};
  p.tools = ToolSelection{ToolSelection::All{}};
  p.memory.scope = MemoryScope::User;
  return p;
}

// The trailing underscore keeps the name SaveExpertTool free for the tool class inside this
// struct. The alias after it then gives the tests the plain name. Members are initialised in the
// order declared, so dir must stay before registry and registry before tool.
struct SaveExpertTool_ : ::testing::Test {
  test_support::TempDir dir;
  std::shared_ptr<ExpertRegistry> registry = std::make_shared<ExpertRegistry>(dir / "experts");
  SaveExpertTool tool{registry};

  // Calls the synchronous part directly, so most cases need no event loop.
  ToolOutput save(std::string_view args) { return tool.save(parse(args)); }
  static ToolOutput failure(std::string text) { return ToolOutput{Json{{"error", std::move(text)}}, false}; }
  // Unwraps the lookup result and then the optional inside it without checking either, so the id
  // must belong to a readable, stored expert.
  ExpertProfile stored(std::string_view id) { return **get_user_expert(*registry, id); }
};
using SaveExpertTool = SaveExpertTool_;

TEST_F(SaveExpertTool, TheSpecNamesItsArgumentsInOrder) {
  const ToolSpec spec = tool.spec();
  EXPECT_EQ(spec.name, "save_expert");
  // Carded as a saved skill is: the saved persona steers every later session under it.
  ToolTraits carded;
  carded.capability = "fs:write";
  carded.approval = ApprovalMode::OnRequest;
  EXPECT_EQ(spec.traits, carded);
  // The keys are collected by iterating, because their order is part of what is checked.
  const Json& schema = spec.parameters;
  std::vector<std::string> keys;
  for (const auto& [key, value] : schema.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"type", "properties", "required"}));
  std::vector<std::string> properties;
  for (const auto& [key, value] : schema["properties"].items()) properties.push_back(key);
  EXPECT_EQ(properties,
            (std::vector<std::string>{"action", "id", "name", "description", "prompt", "tags", "skills",
                                      "connectors", "plugins", "welcome_prompts", "version", "author"}));
  EXPECT_EQ(
      base::write_json_value(schema["properties"]["action"]),
      R"({"type":"string","enum":["create","update"],"description":"create=新建（同名拒绝）；update=覆盖改既有自定义专家"})");
  EXPECT_EQ(base::write_json_value(schema["properties"]["tags"]),
            R"({"type":"array","items":{"type":"string"},"description":"领域标签（0-3 个）"})");
  // The call arguments are not checked against this list: later tests leave out the description or
  // the action and the save still goes through.
  EXPECT_EQ(schema["required"], parse(R"(["action","id","name","description","prompt"])"));
}

// This one case goes through the coroutine that callers await. The first call gives no action and
// still writes. Its id is trimmed; blank and non-string tags are dropped, the rest are trimmed,
// and the repeated "b" stays.
TEST_F(SaveExpertTool, CreateWritesTheCallsProfileAndRefusesAStoredId) {
  boost::asio::io_context io;
  auto answer = boost::asio::co_spawn(
      io,
      tool.call(parse(R"({"id":" analyst ","name":"分析师","description":"d","prompt":"p",)"
                      R"("tags":[" a ","",3,"b","b"]})"),
                ToolContext{}),
      boost::asio::use_future);
  // The coroutine runs inside this call. Asking the future for its answer first would block for
  // good, as no other thread drives the context.
  io.run();
  const ToolCallResult result = answer.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result,
            (ToolOutput{
                parse(R"({"saved":"analyst","name":"分析师","version":"1.0.0","note":"已落盘并即时生效。"})"),
                true}));
  // The call named neither author nor version, so the defaults were stored.
  const ExpertProfile p = stored("analyst");
  EXPECT_EQ(p.author, "我");
  EXPECT_EQ(p.tags, (std::vector<std::string>{"a", "b", "b"}));

  // A snapshot of all files under experts shows that the refused create wrote nothing.
  const auto before = tree(dir / "experts");
  EXPECT_EQ(save(R"({"action":"create","id":"analyst","name":"x","description":"d","prompt":"q"})"),
            failure("已存在同名专家「analyst」；要覆盖改用 action=update"));
  EXPECT_EQ(tree(dir / "experts"), before);
}

TEST_F(SaveExpertTool, UpdateKeepsOnlyTheStoredAuthorAndVersion) {
  ASSERT_TRUE(save_expert_bundle(*registry, std::nullopt, expert("analyst")));
  // An update answers with this longer note even when the call itself gives a version, as the
  // second update does.
  const std::string long_note = "已落盘并即时生效（版本沿用原值；要升版在调用里显式给 version）。";
  EXPECT_EQ(
      save(R"({"action":"update","id":"analyst","name":"新名","description":"d","prompt":"新提示"})"),
      (ToolOutput{Json{{"saved", "analyst"}, {"name", "新名"}, {"version", "2.1.0"}, {"note", long_note}},
                  true}));
  // The profile is built anew from the call's arguments. The author and version are taken from
  // disk when the call leaves them out; the other fields it omits fall back to their defaults and
  // are not merged.
  ExpertProfile expected;
  expected.id = "analyst";
  expected.name = "新名";
  expected.description = "d";
  expected.author = "张三";
  expected.version = "2.1.0";
  expected.prompt = "新提示";
  EXPECT_EQ(stored("analyst"), expected);  // avatar, lists, tools and memory dropped

  EXPECT_EQ(
      save(R"({"action":"update","id":"analyst","name":"n","prompt":"p","version":"3.0.0"})").value["note"],
      long_note);
  EXPECT_EQ(stored("analyst").version, "3.0.0");
  // A key that is present counts as given even when blank: the version "  " is trimmed to empty
  // and replaces "3.0.0" instead of keeping it.
  save(R"({"action":"update","id":"analyst","name":"n","prompt":"p","version":"  ","author":""})");
  EXPECT_EQ(stored("analyst").version, "");
  EXPECT_EQ(stored("analyst").author, "");

  // The missing expert is reported before anything is written, so no directory appears for it.
  EXPECT_EQ(save(R"({"action":"update","id":"ghost","name":"n","prompt":"p"})"),
            failure("专家「ghost」不存在；新建用 action=create"));
  EXPECT_FALSE(fs::exists(dir / "experts/ghost"));
}

TEST_F(SaveExpertTool, AnyOtherActionWritesWithoutExistenceChecks) {
  ASSERT_TRUE(save_expert_bundle(*registry, std::nullopt, expert("analyst")));
  // The action is compared without trimming, so " update" is neither update nor create. The stored
  // expert is overwritten, and its author and version are not carried over but reset to the
  // defaults.
  const ToolOutput out = save(R"({"action":" update","id":"analyst","name":"n","prompt":"p"})");
  EXPECT_TRUE(out.ok);
  EXPECT_EQ(out.value["note"], "已落盘并即时生效。");
  EXPECT_EQ(stored("analyst").author, "我");
  EXPECT_EQ(stored("analyst").version, "1.0.0");
  EXPECT_TRUE(save(R"({"action":"other","id":"fresh","name":"n","prompt":"p"})").ok);
}

TEST_F(SaveExpertTool, RefusalsNameTheFailedStep) {
  // A directory with a header but no manifest exists as an expert yet cannot be read, which is a
  // different outcome from an expert that is not there.
  write_file(dir / "experts/broken/meta.json", "{}");
  // The stored expert is looked up even without an action, so a bad id already fails at the read
  // step with its own prefix. Arguments that are not an object behave like an empty id. A blank
  // name gets past the lookup and fails in the save step.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":"Bad","name":"n","prompt":"p"})", "档案读取失败：bad request: 专家 id「Bad」非法"},
      {R"({"id":"subtask-1","name":"n","prompt":"p"})",
       "档案读取失败：bad request: 专家 id「subtask-1」非法"},
      {R"({"id":"con","name":"n","prompt":"p"})", "档案读取失败：bad request: 专家 id「con」非法"},
      {R"({"name":"n","prompt":"p"})", "档案读取失败：bad request: 专家 id「」非法"},
      {R"(["analyst"])", "档案读取失败：bad request: 专家 id「」非法"},
      {R"({"id":"fresh","name":" ","prompt":"p"})", "专家档案未保存：bad request: 名称不能为空"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(save(args), failure(expected)) << args;
  EXPECT_FALSE(fs::exists(dir / "experts/fresh"));

  // An update stops when the old profile cannot be read, since its author and version are unknown;
  // the header stays as it was.
  const ToolOutput broken = save(R"({"action":"update","id":"broken","name":"n","prompt":"p"})");
  ASSERT_FALSE(broken.ok);
  EXPECT_TRUE(broken.value["error"].get<std::string>().starts_with(
      "档案读取失败：agent error: 专家档案「broken」无效：缺包清单"));
  EXPECT_EQ(read_file(dir / "experts/broken/meta.json"), "{}");
}

// --- the expert requests

struct ExpertMethods_ : ::testing::Test {
  test_support::TempDir dir;
  std::shared_ptr<ExpertRegistry> registry = std::make_shared<ExpertRegistry>(dir / "experts");
  // Counts the calls to the refresh callback. The callback captures this fixture, so the counter
  // is declared before the methods object that holds it.
  int refreshes = 0;
  // The services are given by position: the registry, the market lookup by type and id, the list
  // of installed plugins and the refresh callback. The last slot is left empty.
  ExpertMethods methods{ExpertServices{
      registry,
      [](std::string_view type, std::string_view id) -> std::optional<std::string> {
        if (type == "expert" && id == "from-market") return "m1";
        return std::nullopt;
      },
      [] { return std::vector<std::string>{"installed"}; },
      [this] { ++refreshes; },
      {},
  }};
};
using ExpertMethods = ExpertMethods_;

TEST_F(ExpertMethods, WithoutARegistryEveryRequestIsRefused) {
  // The full qualification is needed because the alias above has made the short name mean the
  // fixture.
  const agent::app::ExpertMethods none{ExpertServices{}};
  const AppError refused{AppErrorKind::BadRequest, "专家注册表未启用"};
  EXPECT_EQ(none.get_expert("a").error(), refused);
  EXPECT_EQ(none.list_experts().error(), refused);
  EXPECT_EQ(none.save_expert(expert("a")).error(), refused);
  EXPECT_EQ(none.remove_expert("a").error(), refused);
  EXPECT_EQ(none.duplicate_expert("a").error(), refused);
  EXPECT_EQ(none.export_expert("a").error(), refused);
  EXPECT_EQ(none.import_expert(Json::object(), false).error(), refused);
  // The lookup is the exception: without a registry it answers that there is no such expert, and
  // not an error.
  EXPECT_EQ(*none.find_user_expert("a"), std::optional<ExpertProfile>());
}

TEST_F(ExpertMethods, ReadAndListCarryTheMarket) {
  ASSERT_TRUE(methods.save_expert(expert("from-market")));
  ASSERT_TRUE(methods.save_expert(expert("self-made")));
  // Written past the request layer, so it triggers no refresh, and the counter below stays at the
  // two saves.
  ASSERT_TRUE(save_expert_bundle(*registry, dir / "ws", expert("ws-only")));
  EXPECT_EQ(refreshes, 2);

  const Json market = *methods.get_expert("from-market");
  EXPECT_EQ(market["market"], "m1");
  EXPECT_EQ(market.size(), 16u);
  EXPECT_FALSE(methods.get_expert("self-made")->contains("market"));
  // An expert that exists in a workspace alone is not found by this request.
  EXPECT_EQ(methods.get_expert("ws-only").error(), (AppError{AppErrorKind::NotFound, "专家 'ws-only'"}));

  const Json listed = *methods.list_experts();
  // The entries come sorted by id, so "from-market" is first. The workspaces list stays empty
  // although a bundle lies under ws, as this test registers no workspace root.
  EXPECT_EQ(listed["experts"].size(), 2u);
  EXPECT_EQ(listed["experts"][0]["market"], "m1");
  EXPECT_EQ(listed["workspaces"], Json::array());
}

TEST_F(ExpertMethods, RemoveAnswersTheSkills) {
  ExpertProfile bare = expert("bare");
  bare.skills.clear();
  ASSERT_TRUE(methods.save_expert(bare));
  EXPECT_EQ(*methods.remove_expert("bare"), parse(R"({"deleted":"bare","skills":[]})"));
  EXPECT_EQ(methods.remove_expert("bare").error(), (AppError{AppErrorKind::NotFound, "专家 'bare'"}));
  // One save and one removal refreshed; the failed second removal did not.
  EXPECT_EQ(refreshes, 2);
}

// A taken copy id gets one more "-" at its end until it is free, so the second and third copies
// are "analyst-copy-" and "analyst-copy--".
TEST_F(ExpertMethods, DuplicateNamesTheCopyAfterTheTakenIds) {
  ASSERT_TRUE(methods.save_expert(expert("analyst")));
  EXPECT_EQ(*methods.duplicate_expert("analyst"), parse(R"({"saved":"analyst-copy"})"));
  EXPECT_EQ(*methods.duplicate_expert("analyst"), parse(R"({"saved":"analyst-copy-"})"));
  EXPECT_EQ(*methods.duplicate_expert("analyst"), parse(R"({"saved":"analyst-copy--"})"));
  // The copy gets a marked name and the default author and version, and keeps the rest, including
  // tools, memory and skills.
  ExpertProfile copy = expert("analyst-copy");
  copy.name = "分析师（副本）";
  copy.author = "我";
  copy.version = "1.0.0";
  EXPECT_EQ(**get_user_expert(*registry, "analyst-copy"), copy);

  // 44 characters plus the 5 of "-copy" make 49, one above the limit of 48. The source id itself
  // is still valid, so the refusal names the id of the copy.
  const std::string long_id(44, 'x');
  ASSERT_TRUE(methods.save_expert(expert(long_id)));
  const auto refused = methods.duplicate_expert(long_id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, AppErrorKind::BadRequest);
  EXPECT_TRUE(refused.error().text.starts_with("id「" + long_id + "-copy」无效"));
  EXPECT_EQ(methods.duplicate_expert("ghost").error(), (AppError{AppErrorKind::NotFound, "专家 'ghost'"}));
}

TEST_F(ExpertMethods, ImportNotesThePluginsThatAreNotInstalled) {
  ExpertProfile p = expert("needs");
  p.plugins = {"installed", "missing"};
  ASSERT_TRUE(methods.save_expert(p));
  const Json package = *methods.export_expert("needs");
  // The expert must be gone first, or the import without overwrite would end as a duplicate. A
  // missing plugin leads to a note and does not stop the import.
  ASSERT_TRUE(methods.remove_expert("needs"));
  EXPECT_EQ(*methods.import_expert(package, false),
            parse(R"({"imported":"needs","notes":["依赖插件「missing」未安装，召唤后显示缺口"]})"));
  // The import above stored the id again, so the same package is now refused. The text is the
  // fixed prefix "DUPLICATE:" and the id; passing true as the last argument overwrites instead.
  EXPECT_EQ(methods.import_expert(package, false).error(),
            (AppError{AppErrorKind::BadRequest, "DUPLICATE:needs"}));
  EXPECT_TRUE(methods.import_expert(package, true));
  EXPECT_EQ(methods.export_expert("ghost").error(), (AppError{AppErrorKind::NotFound, "专家 'ghost'"}));
}

}  // namespace
}  // namespace agent::app::expert_methods_test
