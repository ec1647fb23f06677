// The pure pieces of the portal exchange: the reply envelope, endpoints, the tolerant member readers,
// the session from the user record, the request bodies, the user view, the error texts, the password
// rule, and the decide client's capability split and effect reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/app/core/app_reply.hpp"
#include "agent/app/portal/data_auth_decide.hpp"
#include "agent/app/portal/portal_account.hpp"
#include "agent/app/portal/portal_envelope.hpp"
#include "agent/app/portal/portal_login_texts.hpp"
#include "agent/core/agent.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"

namespace agent::app::portal_records_test {
namespace {

using base::Json;

// Text that does not parse marks the test as failed but does not stop it: the caller goes on with
// a JSON null.
Json parse(std::string_view text) {
  auto value = base::parse_json_text(text, base::decode_json_value);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

// Expected values are compared as written text, so the order of members and the form of numbers
// count as well as the values.
std::string dump(const Json& value) { return base::write_json_value(value); }

TEST(PortalRecords, EnvelopeGivesPayloadOrServiceError) {
  // A null payload pointer marks a row that expects an error. That differs from the text "null",
  // which expects success with a JSON null. In payload rows, code and message are not looked at.
  struct Case {
    const char* body;
    const char* payload;  // null: a ServiceError is expected
    std::int64_t code;
    const char* message;
  };
  // Only an integer code that fits std::int64_t makes the reply an envelope. 9223372036854775807
  // is still a code, one more is not, and that reply is returned whole like those with "0" or 1.5.
  // The default message replaces a missing or non-string msg, but an empty string is kept.
  const Case cases[] = {
      {R"({"code":0,"data":{"a":1}})", R"({"a":1})", 0, ""},
      {R"({"code":0,"msg":"ok"})", "null", 0, ""},
      {R"({"code":401,"msg":"过期"})", nullptr, 401, "过期"},
      {R"({"code":-1})", nullptr, -1, "未知错误"},
      {R"({"code":7,"msg":5})", nullptr, 7, "未知错误"},
      {R"({"code":7,"msg":""})", nullptr, 7, ""},
      {R"({"code":"0","data":1})", R"({"code":"0","data":1})", 0, ""},
      {R"({"code":1.5,"msg":"x"})", R"({"code":1.5,"msg":"x"})", 0, ""},
      {R"({"access_token":"t"})", R"({"access_token":"t"})", 0, ""},
      {R"([1,2])", "[1,2]", 0, ""},
      {R"({"code":9223372036854775808,"msg":"x"})", R"({"code":9223372036854775808,"msg":"x"})", 0, ""},
      {R"({"code":9223372036854775807})", nullptr, 9223372036854775807, "未知错误"},
  };
  for (const auto& c : cases) {
    auto got = parse_service_error(parse(c.body));
    if (c.payload) {
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(dump(*got), c.payload) << c.body;
    } else {
      ASSERT_FALSE(got.has_value()) << c.body;
      // The extra parentheses are needed: the preprocessor would otherwise split the macro's
      // arguments at the comma inside the braces.
      EXPECT_EQ(got.error(), (ServiceError{c.code, c.message})) << c.body;
    }
  }
}

TEST(PortalRecords, EndpointDropsOnlyTrailingSlashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/", "http://h"},
      {"http://h//", "http://h"},
      {"http://h/p/", "http://h/p"},
      {"///", ""},
      {"", ""},
      {"http://h/ ", "http://h/ "},
      {"http://h\\", "http://h\\"},
      {"http://h/é/", "http://h/é"},
  };
  for (const auto& [in, out] : cases) {
    const ServiceEndpoint endpoint = dataauth_settings_from_base_url(in);
    // Tenant, user and the absent key are the defaults for an endpoint made from a URL alone;
    // callers change them afterwards.
    EXPECT_EQ(endpoint, (ServiceEndpoint{out, "default", "admin", std::nullopt})) << in;
  }
  EXPECT_EQ(auth_identity_new("anon"), (CallerIdentity{"default", "anon", {}}));
}

TEST(PortalRecords, TolerantMemberReaders) {
  // One member of each JSON type, so both readers can be tried on the same object. A member of an
  // unusable type gives the same result as a missing one instead of an error.
  const Json object =
      parse(R"({"s":"x","i":42,"n":-3,"f":1.5,"e":1e300,"t":true,"z":0,"null":null,"a":[1],"o":{}})");
  // Strings come back as they are and numbers as their JSON text, so 1e300 is not written out in
  // digits. A boolean gives an empty string, not "true".
  const std::pair<const char*, const char*> texts[] = {
      {"s", "x"}, {"i", "42"},  {"n", "-3"}, {"f", "1.5"}, {"e", "1e300"},
      {"t", ""},  {"null", ""}, {"a", ""},   {"o", ""},    {"missing", ""}};
  for (const auto& [key, text] : texts) EXPECT_EQ(json_field_string(object, key), text) << key;
  // A value that is not an object counts as one without the member.
  EXPECT_EQ(json_field_string(parse("[1]"), "s"), "");
  // An integer is true unless it is 0, so -3 is true. A fraction such as 1.5 gives false, not
  // nullopt. Callers can thus tell a flag that says no from one that is not there, which lets them
  // fall back to another source.
  const std::pair<const char*, std::optional<bool>> flags[] = {{"t", true},
                                                               {"i", true},
                                                               {"n", true},
                                                               {"z", false},
                                                               {"f", false},
                                                               {"s", std::nullopt},
                                                               {"null", std::nullopt},
                                                               {"a", std::nullopt},
                                                               {"o", std::nullopt},
                                                               {"missing", std::nullopt}};
  for (const auto& [key, flag] : flags) EXPECT_EQ(json_field_flag(object, key), flag) << key;
}

TEST(PortalRecords, SessionFromUserRecordAndItsView) {
  // The name in the record wins over the typed one, the numeric id becomes text, and the role 3 is
  // skipped without affecting its neighbours.
  const AuthSession full = parse_auth_user(
      parse(
          R"({"user_id":42,"username":"Ann","nickname":"安","roles":["a",3,"b"],"must_change_password":1})"),
      "typed", "tok");
  AuthSession expected;
  expected.user_id = "42";
  expected.username = "Ann";
  expected.nickname = "安";
  expected.roles = {"a", "b"};
  expected.must_change_password = true;
  expected.access_token = "tok";
  EXPECT_EQ(full, expected);
  // The view is built from the session but leaves the access token out. A new session field does
  // not belong here unless it may be shown to the user.
  EXPECT_EQ(
      dump(auth_current_user_info(full)),
      R"({"user_id":"42","username":"Ann","nickname":"安","roles":["a","b"],"must_change_password":true})");

  // A null record still gives a usable session: the typed name stands in, and the rest stays
  // empty.
  const AuthSession bare = parse_auth_user(Json(nullptr), "typed", "tok");
  EXPECT_EQ(bare.user_id, "");
  EXPECT_EQ(bare.username, "typed");
  EXPECT_FALSE(bare.nickname);
  EXPECT_TRUE(bare.roles.empty());
  // In the view a missing nickname is written as null and not left out, so the set of members
  // stays the same.
  EXPECT_EQ(dump(auth_current_user_info(bare)),
            R"({"user_id":"","username":"typed","nickname":null,"roles":[],"must_change_password":false})");
}

TEST(PortalRecords, RegistrationAndLogInBodies) {
  // The device id comes from the nanoseconds within the second, as hexadecimal padded to eight
  // digits: 0xabcde gives 000abcde, and the 1700000000 whole seconds leave no trace in it. A fixed
  // time is what makes the bodies below comparable.
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) +
                                                        std::chrono::nanoseconds(0xabcde));
  // The nickname is trimmed before it is sent. One that is blank after trimming is left out, as
  // the next check shows, rather than sent as an empty string.
  EXPECT_EQ(
      dump(register_request_body("ann", "P@ss", std::string("  安妮 "), at)),
      R"({"username":"ann","password":"P@ss","device_type":"desktop","device_id":"desktop-000abcde","nickname":"安妮"})");
  EXPECT_EQ(dump(register_request_body("ann", "p", std::string(" \t"), at)),
            R"({"username":"ann","password":"p","device_type":"desktop","device_id":"desktop-000abcde"})");
  EXPECT_EQ(dump(login_request_body("ann", "p", at)),
            R"({"username":"ann","password":"p","device_type":"desktop","device_id":"desktop-000abcde"})");
  // A time before 1970 must still give a well-formed id and not a negative number.
  EXPECT_EQ(desktop_device_id(std::chrono::system_clock::time_point(std::chrono::seconds(-5))),
            "desktop-00000000");
}

// Both functions turn an error into the text for the user. Registration differs from log-in only
// for 401 and 403, whether they arrive as the HTTP status or as the service's own code.
TEST(PortalRecords, ErrorTextsForLogInAndRegistration) {
  const std::string base = "http://portal.local";
  struct Case {
    PortalError error;
    const char* login;
    // Null means that registration gives the same text as log-in.
    const char* registration;
  };
  // The transport text names the base URL and hides the detail "curl". A service message is passed
  // on unchanged at log-in, but with code 403 registration replaces it. Code 40901 is outside that
  // rule, so its message survives in both.
  const Case cases[] = {
      {PortalError::transport("curl"),
       "无法连接认证服务（http://portal.local），请检查 VPN / 内网连接，或确认 zel 门户服务已启动", nullptr},
      {PortalError::status_code(429), "登录请求过于频繁，请几分钟后再试", nullptr},
      {PortalError::status_code(403), "认证服务返回错误：HTTP 403",
       "注册未开放：当前环境未启用自助注册，请联系管理员创建账号"},
      {PortalError::status_code(401), "认证服务返回错误：HTTP 401",
       "注册未开放：当前环境未启用自助注册，请联系管理员创建账号"},
      {PortalError::status_code(500), "认证服务返回错误：HTTP 500", nullptr},
      {PortalError::service("账号已锁定", 403), "账号已锁定",
       "注册未开放：当前环境未启用自助注册，请联系管理员创建账号"},
      {PortalError::service("重名", 40901), "重名", nullptr},
      {PortalError::decode("认证响应缺少 access_token"), "认证响应解析失败：认证响应缺少 access_token",
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(auth_error_text(c.error, base), c.login);
    EXPECT_EQ(register_error_text(c.error, base), c.registration ? c.registration : c.login);
  }
}

TEST(PortalRecords, PasswordRule) {
  // Length is checked first: "ab" lacks several kinds of character too, yet only its length is
  // reported. It is counted in bytes, so three Chinese characters of three bytes each plus "Aa1!"
  // pass with seven characters. Each other refused row lacks just one kind, so the order of those
  // checks is not fixed here. Neither a space nor a backslash counts as special.
  const std::pair<const char*, const char*> cases[] = {
      {"Abcdef1!", nullptr},
      {"abcdef1!", "密码必须包含大写字母"},
      {"Abcdefg!", "密码必须包含数字"},
      {"Abcdef11", "密码必须包含特殊字符"},
      {"ABCDEF1!", "密码必须包含小写字母"},
      {"Ab1!", "密码长度不能少于 8 位"},
      {"ab", "密码长度不能少于 8 位"},
      {"密码好Aa1!", nullptr},  // 13 bytes, 7 characters
      {"Abcdef1 \\", "密码必须包含特殊字符"},
      {"Abcdef1~", nullptr},
      {"Abcdef1\"", nullptr},
  };
  for (const auto& [password, error] : cases) {
    const auto got = validate_new_password(password);
    if (error)
      EXPECT_EQ(got, std::optional<std::string>(error)) << password;
    else
      EXPECT_FALSE(got) << password << " " << got.value_or("");
  }
  // Guards the list against a lost or added character, for example through a slip in escaping the
  // quote.
  EXPECT_EQ(kPasswordSpecials.size(), 31u);
}

TEST(PortalRecords, CapabilitySplitAndEffect) {
  // The split is at the first colon, so "a:b:write" has kind "a" and the rest "b:write", which is
  // no known action. Unknown, empty or differently cased actions fall back to "read" instead of
  // failing. "exec" has no colon and maps to "execute".
  const std::tuple<const char*, const char*, const char*> splits[] = {
      {"flow:write", "flow", "write"},     {"fs:write", "fs", "write"}, {"exec", "exec", "execute"},
      {"report:delete", "report", "read"}, {"a:b:write", "a", "read"},  {"flow:", "flow", "read"},
      {"x:execute", "x", "execute"},       {"x:Write", "x", "read"},    {"x:read", "x", "read"}};
  for (const auto& [capability, kind, action] : splits)
    EXPECT_EQ(dataauth_action_class(capability), (ResourceClass{kind, action})) << capability;

  // Empty roles and orgs are still sent as empty arrays.
  EXPECT_EQ(
      dump(dataauth_decide_body(auth_identity_new("anon"), dataauth_action_class("exec"))),
      R"({"subject":{"userId":"anon","roles":[],"orgs":[]},"resource":{"kind":"exec","action":"execute"}})");

  // Case is ignored, but the whole word must match, so "allowed" does not allow. A missing effect,
  // one that is not a string, or a payload that is not an object counts as a denial.
  const std::pair<const char*, bool> effects[] = {{R"({"effect":"allow"})", true},
                                                  {R"({"effect":"ALLOW"})", true},
                                                  {R"({"effect":"Permit"})", true},
                                                  {R"({"effect":"allowed"})", false},
                                                  {R"({"effect":true})", false},
                                                  {R"({"effect":"deny"})", false},
                                                  {R"({})", false},
                                                  {R"("allow")", false}};
  for (const auto& [payload, allowed] : effects)
    EXPECT_EQ(dataauth_effect_allows(parse(payload)), allowed) << payload;
}

// The app error keeps the agent error's full text, including the prefix for its kind. An error
// made with other() has no prefix, so its message passes through bare.
TEST(PortalRecords, AgentBuildErrorIsAnAgentError) {
  EXPECT_EQ(agent_build_error(AgentError::model("boom")),
            (AppError{AppErrorKind::Agent, "model error: boom"}));
  EXPECT_EQ(agent_build_error(AgentError::not_configured("x")),
            (AppError{AppErrorKind::Agent, "agent not configured: x"}));
  EXPECT_EQ(agent_build_error(AgentError::other("inner")), (AppError{AppErrorKind::Agent, "inner"}));
}

}  // namespace
}  // namespace agent::app::portal_records_test
