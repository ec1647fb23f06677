// The protocol entry and the router: decode failures, the reply envelope and its fallback, the
// log-in gate with and without a portal, and a command that throws.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/request_router.hpp"
#include "base/exception_text.hpp"

namespace agent::app::dispatch_entry_test {
namespace {

using dispatch_rig::DispatchRig;
using dispatch_rig::WithPortal;
using protocol::app_command_name;
using protocol::kAppCommandCount;

constexpr const char* kGateReply =
    R"({"ok":false,"error":{"code":"auth_error","message":"未登录：请先登录门户账号"}})";

TEST(DispatchEntry, UndecodableRequestsAnswerBadRequestWithoutTheKindPrefix) {
  DispatchRig rig;
  const char* cases[] = {
      R"({"cmd":"no_such_command"})",
      "{}",
      "[]",
      R"(["send","s1"])",
      "not json",
      R"({"cmd":"list_sessions"} trailing)",
      R"({"cmd":"send","session_id":"s1"})",
      R"({"cmd":"send","session_id":7,"text":"x"})",
  };
  for (const char* text : cases) {
    const std::string reply = rig.request(text);
    const base::Json value = DispatchRig::parse(reply);
    ASSERT_TRUE(value.is_object()) << text;
    EXPECT_EQ(value["ok"], false) << text;
    EXPECT_FALSE(value.contains("data")) << text;
    EXPECT_EQ(value["error"]["code"], "bad_request") << text;
    const std::string message = value["error"]["message"].get<std::string>();
    EXPECT_TRUE(message.starts_with("invalid request json: ")) << text << " → " << message;
    EXPECT_EQ(message.find("bad request: "), std::string::npos) << text;
  }
  // The array form that decodes is a request like any other.
  EXPECT_EQ(rig.request(R"(["list_sessions"])"), R"({"ok":true,"data":{"sessions":[]}})");
}

TEST(DispatchEntry, RepliesKeepChineseTextAndMemberOrder) {
  DispatchRig rig;
  EXPECT_EQ(
      rig.request(R"({"cmd":"set_session_title","session_id":"im-assistant","title":"x"})"),
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 助理会话为固定标题，不支持重命名"}})");
  EXPECT_EQ(rig.request(R"({"cmd":"turn_active","session_id":"s1"})"),
            R"({"ok":true,"data":{"active":false}})");
}

TEST(DispatchEntry, ReplyTextOfNullDataAndTheWriterFallback) {
  EXPECT_EQ(protocol::protocol_reply_text(AppReply::success(base::Json())), R"({"ok":true,"data":null})");
  EXPECT_EQ(protocol::protocol_reply_text(std::unexpected(AppError{AppErrorKind::NotFound, "x"})),
            R"({"ok":false,"error":{"code":"not_found","message":"not found: x"}})");
  const std::string fallback = protocol::reply_text_or_fallback([](std::string& out) {
    out += R"({"ok":tr)";
    throw std::runtime_error("writer \"broke\"\n");
  });
  EXPECT_EQ(fallback, R"({"ok":false,"error":{"code":"json_error","message":"writer \"broke\"\n"}})");
}

TEST(DispatchEntry, GateWithAPortalLetsOnlyTheFourAccountCommandsThrough) {
  DispatchRig rig(WithPortal::Yes);
  EXPECT_EQ(rig.request(R"({"cmd":"list_sessions"})"), kGateReply);
  EXPECT_EQ(rig.request(R"({"cmd":"logout"})"), kGateReply);
  EXPECT_EQ(rig.request(R"({"cmd":"change_password","old_password":"a","new_password":"b"})"), kGateReply);
  EXPECT_EQ(rig.request(R"({"cmd":"ui_config"})"), R"({"ok":true,"data":{"register_enabled":true}})");
  EXPECT_EQ(rig.request(R"({"cmd":"current_user"})"), R"({"ok":true,"data":{"user":null}})");
  EXPECT_EQ(rig.request(R"({"cmd":"login","username":" ","password":"x"})"),
            R"({"ok":false,"error":{"code":"auth_error","message":"请输入用户名和密码"}})");
  EXPECT_EQ(rig.request(R"({"cmd":"register","username":"ann","password":"short"})"),
            R"({"ok":false,"error":{"code":"auth_error","message":"密码长度不能少于 8 位"}})");
  for (std::size_t command = 0; command < kAppCommandCount; ++command)
    EXPECT_EQ(protocol::runs_before_login(command),
              app_command_name(command) == "login" || app_command_name(command) == "register" ||
                  app_command_name(command) == "ui_config" || app_command_name(command) == "current_user")
        << app_command_name(command);

  rig.portal->add_account({"ann", "Pw-12345", R"({"user_id":"u1","username":"ann"})"});
  EXPECT_EQ(
      DispatchRig::parse(rig.request(R"({"cmd":"login","username":"ann","password":"Pw-12345"})"))["ok"],
      true);
  EXPECT_EQ(rig.request(R"({"cmd":"list_sessions"})"), R"({"ok":true,"data":{"sessions":[]}})");
}

TEST(DispatchEntry, WithoutAPortalEveryCommandRuns) {
  DispatchRig rig;
  EXPECT_EQ(rig.request(R"({"cmd":"list_sessions"})"), R"({"ok":true,"data":{"sessions":[]}})");
  EXPECT_EQ(rig.request(R"({"cmd":"logout"})"), R"({"ok":true,"data":{"ok":true}})");
  EXPECT_EQ(rig.request(R"({"cmd":"current_user"})"), R"({"ok":true,"data":{"user":null}})");
}

// A store whose reads throw, as a broken service would, or as one that runs out of memory.
class ThrowingStore final : public SessionStore {
 public:
  explicit ThrowingStore(std::function<void()> fail) : fail_(std::move(fail)) {}
  AppResult<void> append_events(std::string_view, const std::vector<SessionEvent>&) override { return {}; }
  AppResult<LoadedSession> load_session(std::string_view) override { return thrown<LoadedSession>(); }
  AppResult<EventWindow> read_event_window(std::string_view, std::optional<std::uint64_t>,
                                           std::optional<std::uint64_t>) override {
    return thrown<EventWindow>();
  }
  AppResult<std::vector<SessionMeta>> list_sessions() override { return thrown<std::vector<SessionMeta>>(); }
  AppResult<std::optional<SessionMeta>> load_meta(std::string_view) override {
    return thrown<std::optional<SessionMeta>>();
  }
  AppResult<void> save_meta(const SessionMeta&) override { return {}; }
  AppResult<void> delete_session(std::string_view) override { return {}; }
  std::optional<std::filesystem::path> session_path(std::string_view) override { return std::nullopt; }

 private:
  template <class T>
  AppResult<T> thrown() {
    fail_();
    return std::unexpected(AppError{AppErrorKind::Agent, "not thrown"});
  }
  std::function<void()> fail_;
};

// Whatever escapes a command, the user reads a Chinese cause after the kind's prefix, never the
// library's English; the next request is served as usual.
TEST(DispatchEntry, ACommandThatThrowsGetsTheInternalFailureReply) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string_view cause;
  };
  const Case cases[] = {
      {"a broken service", [] { throw std::runtime_error("boom"); },
       "内部故障，请求未能完成（详情已写入日志）"},
      {"memory running out", [] { throw std::bad_alloc(); }, base::kOutOfMemoryText},
      {"a thrown non-exception", [] { throw 7; }, "内部故障，请求未能完成（详情已写入日志）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DispatchRig rig;
    auto throwing = std::make_shared<ThrowingStore>(c.fail);
    rig.app->store = throwing;
    rig.app->session_methods.store = throwing;
    const std::string internal = R"({"ok":false,"error":{"code":"agent_error","message":"agent error: )" +
                                 std::string(c.cause) + R"("}})";
    EXPECT_EQ(rig.request(R"({"cmd":"list_sessions"})"), internal);  // on the blocking pool
    EXPECT_EQ(rig.request(R"({"cmd":"set_policy","approval":"full","session_id":"s1"})"),
              internal);  // inline
    EXPECT_EQ(rig.request(R"({"cmd":"get_events","session_id":"s1"})"), internal);
    EXPECT_EQ(rig.request(R"({"cmd":"turn_active","session_id":"s1"})"),
              R"({"ok":true,"data":{"active":false}})");
  }
}

}  // namespace
}  // namespace agent::app::dispatch_entry_test

namespace agent::app::dispatch_entry_test {
namespace {

TEST(DispatchMenus, SlashMenuAndCommandServicesThatAreOff) {
  DispatchRig rig;
  // An application whose custom commands and skills did not come up.
  rig.app->command_methods = CommandServices{};
  rig.app->skills.reset();
  const base::Json menu = DispatchRig::parse(rig.request(R"({"cmd":"list_slash"})"));
  ASSERT_EQ(menu["ok"], true) << menu;
  ASSERT_GE(menu["data"]["commands"].size(), 2u);
  EXPECT_EQ(menu["data"]["commands"][0]["name"], "compact");
  EXPECT_EQ(menu["data"]["commands"][1]["name"], "plan");
  EXPECT_EQ(rig.request(R"({"cmd":"commands_delete","name":"x"})"),
            R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 自定义命令未启用"}})");
  EXPECT_EQ(
      rig.request(R"({"cmd":"list_skill_details"})"),
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 技能功能未就绪，请重启应用"}})");
  // A workspace root that is blank or not registered is refused, never taken as the user level.
  for (const char* root : {"", "  ", "/nowhere"})
    EXPECT_EQ(
        rig.request(std::string(R"({"cmd":"delete_agent","name":"helper","ws_root":")") + root + "\"}"),
        R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 目标位置不是已登记的工作空间"}})")
        << root;
  EXPECT_EQ(rig.request(R"({"cmd":"get_session_persona","session_id":"s1"})"),
            R"({"ok":true,"data":{"persona":null}})");
}

// A custom command saved with a blank workspace root is saved at user level; an unregistered root
// is refused and writes nothing.
TEST(DispatchMenus, ABlankWorkspaceRootSavesACommandAtUserLevel) {
  DispatchRig rig;
  const std::string user_file = (rig.root() / "data" / "commands" / "x.md").string();
  for (const char* root : {"", "  "}) {
    const base::Json saved = DispatchRig::parse(rig.request(
        std::string(R"({"cmd":"commands_save","name":"x","body":"b","ws_root":")") + root + "\"}"));
    EXPECT_EQ(saved["ok"], true) << saved;
    EXPECT_EQ(saved["data"]["path"], user_file) << "「" << root << "」";
  }
  std::filesystem::remove(user_file);
  EXPECT_EQ(
      rig.request(R"({"cmd":"commands_save","name":"x","body":"b","ws_root":"/nowhere"})"),
      R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 目标位置不是已登记的工作空间"}})");
  EXPECT_FALSE(std::filesystem::exists(user_file));
}

}  // namespace
}  // namespace agent::app::dispatch_entry_test
