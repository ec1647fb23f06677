// What a start makes of its settings: paths, "${ENV:…}" references, the flags and the token.
#include "app/agent_host/workbench_launch.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

namespace {

namespace ah = app::agent_host;

// Sets (or, with nullopt, unsets) a variable for the scope, and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied into a string before the change, because setenv and unsetenv may
    // invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  // A variable that did not exist before is removed again rather than left empty, so later tests
  // see it as unset.
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(WorkbenchLaunch, EnvironmentReferences) {
  EnvVar set("TV_WB_SET", "value");
  // The byte 0xff never occurs in UTF-8, so this variable is set but its value is not text; its
  // reference is expected back as written, just like the unset one.
  EnvVar bad("TV_WB_BAD", std::string("\xff"));
  EnvVar unset("TV_WB_UNSET", std::nullopt);
  // A reference is replaced only when it is the whole value and spelled with an upper-case ENV:
  // one leading "x" is enough to keep the text as it stands.
  const std::pair<std::string, std::string> cases[] = {
      {"${ENV:TV_WB_SET}", "value"},
      {"${ENV:TV_WB_UNSET}", "${ENV:TV_WB_UNSET}"},
      {"${ENV:TV_WB_BAD}", "${ENV:TV_WB_BAD}"},
      {"${ENV:}", "${ENV:}"},
      {"${env:TV_WB_SET}", "${env:TV_WB_SET}"},
      {"x${ENV:TV_WB_SET}", "x${ENV:TV_WB_SET}"},
      {"plain", "plain"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(ah::resolve_env_reference(value), want) << value;
}

TEST(WorkbenchLaunch, ModelModes) {
  EXPECT_FALSE(ah::openai_model_values({"zel", "u", "k", "n"}));
  EXPECT_FALSE(ah::openai_model_values({"OpenAI", "u", "k", "n"}));
  EXPECT_FALSE(ah::openai_model_values({"tilvaron", "u", "k", "n"}));
  // An empty address and key are handed on as empty strings, whereas a name made only of blanks
  // counts as no name.
  const auto values = ah::openai_model_values({"openai", "", "", "  "});
  ASSERT_TRUE(values);
  EXPECT_EQ(values->base_url, "");
  EXPECT_EQ(values->api_key, "");
  EXPECT_FALSE(values->name);
}

TEST(WorkbenchLaunch, LoginAndShimFlags) {
  for (const char* login : {"portal", "PORTAL", "Portal"}) EXPECT_TRUE(ah::is_portal_login(login)) << login;
  for (const char* login : {"", "off", " portal", "portál"})
    EXPECT_FALSE(ah::is_portal_login(login)) << login;
  struct Case {
    const char* shim;
    bool portal;
    bool want;
  };
  // "on" and "off" decide by themselves; any other word here, "ON" included, follows the login: no
  // shim with the portal, a shim without it.
  const Case cases[] = {{"on", true, true},    {"off", false, false}, {"auto", true, false},
                        {"auto", false, true}, {"ON", true, false},   {"ON", false, true}};
  for (const Case& c : cases) EXPECT_EQ(ah::resolve_shim(c.shim, c.portal), c.want) << c.shim << c.portal;
}

TEST(WorkbenchLaunch, TokensAreFreshForAutoAndLiteralOtherwise) {
  // A set drops duplicates, so a size of three proves that the empty setting and both "auto" calls
  // each drew a different token.
  std::set<std::string> fresh;
  for (const char* setting : {"", "auto", "auto"}) {
    auto token = ah::resolve_token(setting);
    ASSERT_TRUE(token);
    EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{32}"))) << *token;
    fresh.insert(*token);
  }
  EXPECT_EQ(fresh.size(), 3U);
  EXPECT_EQ(ah::resolve_token("off").value(), "");
  EXPECT_EQ(ah::resolve_token(" auto").value(), " auto");
  EXPECT_EQ(ah::resolve_token("Auto").value(), "Auto");
}

TEST(WorkbenchLaunch, DataAndWorkDirectories) {
  const ah::DataDirFn app_dir = []() -> base::Result<std::filesystem::path> {
    return std::filesystem::path("/a");
  };
  const ah::DataDirFn no_dir = []() -> base::Result<std::filesystem::path> {
    return base::fail("无数据目录");
  };
  auto config = ah::default_workbench_config();
  {
    EnvVar home("HOME", "/h");
    EXPECT_EQ(ah::resolve_agent_data_dir(config, app_dir).value(), "/a/zel-agent");
    EXPECT_EQ(ah::resolve_agent_data_dir(config, no_dir).error().message, "无数据目录");
    // The blanks around the path are trimmed before "~/" is expanded. Using no_dir here shows that
    // a configured directory does not need the application's own.
    config.dataDir = " ~/d ";
    EXPECT_EQ(ah::resolve_agent_data_dir(config, no_dir).value(), "/h/d");
    config.dataDir = "~";
    EXPECT_EQ(ah::resolve_agent_data_dir(config, app_dir).value(), "~");
    EXPECT_EQ(ah::resolve_work_dir(config), "/h");
    config.workdir = "~/w";
    EXPECT_EQ(ah::resolve_work_dir(config), "/h/w");
  }
  // The inner HOME override has already been undone at the end of its block. With no HOME, "~/d"
  // stays as written and an empty work directory becomes ".".
  EnvVar home("HOME", std::nullopt);
  config.dataDir = "~/d";
  EXPECT_EQ(ah::resolve_agent_data_dir(config, app_dir).value(), "~/d");
  config.workdir = "";
  EXPECT_EQ(ah::resolve_work_dir(config), ".");
}

}  // namespace
