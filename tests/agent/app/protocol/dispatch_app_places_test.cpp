// Through the application as the host builds it, a workspace that holds the application's own
// folders (the home folder, or any folder above the data folder): a write to the settings there is
// carded as one outside the workspace, naming the setting, and refused where no card is asked; the
// secret stores are no file any tool reads or writes, while the user's other files stay readable.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_app_places_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// An environment variable set for the life of the object, as the desktop session gives it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const fs::path& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = std::string(old);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The rig's temporary folder stands for the home folder: the agent's data folder (`agent`) and the
// application's (`.local/share/quorvel-app`) lie in it, and it is the workspace the turns run in.
class DispatchAppPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = rig_.dir.path();
    app_data_ = home_ / ".local" / "share" / "quorvel-app";
    data_home_.emplace("XDG_DATA_HOME", home_ / ".local" / "share");
    home_env_.emplace("HOME", home_);
    test_support::write_file(rig_.root() / "config" / "hooks.json", kHooks);
    test_support::write_file(rig_.root() / "config" / "lsp.json", kLsp);
    test_support::write_file(rig_.root() / "auth.json", R"({"token":"tok-auth-secret"})");
    test_support::write_file(app_data_ / "vault.json", R"({"sealed":"vault-secret"})");
    test_support::write_file(app_data_ / "keyring.json", R"({"key":"keyring-secret"})");
    test_support::write_file(home_ / "notes.txt", "the user's own notes");
    rig_.rebuild();  // the places are read as the application is built
    // Added, the folder is the current workspace: the turns run there.
    const Json added =
        rig_.data(Json{{"cmd", "add_local_workspace"}, {"path", home_.string()}, {"name", "home"}}.dump());
    ASSERT_EQ(added["current"].value("path", ""), home_.string()) << added.dump();
  }

  tool_call_turn::Outcome turn(const std::string& policy, const std::string& tool, const Json& input,
                               std::string* reason = nullptr) {
    const std::string session = "p" + std::to_string(++turns_);
    const auto read_card = [&] {
      const Json listed = DispatchRig::parse(
          rig_.request(Json{{"cmd", "list_pending_approvals"}, {"session_id", session}}.dump()));
      const Json& pending = listed["data"]["pending"];
      if (reason && pending.is_array() && !pending.empty()) *reason = pending[0].value("reason", "");
    };
    return tool_call_turn::turn_call(rig_, session, policy, tool, input, false, read_card);
  }

  static constexpr const char* kHooks = R"({"timeoutMs":60000,"hooks":[]})";
  static constexpr const char* kLsp = R"({"servers":{}})";

  DispatchRig rig_;
  fs::path home_;
  fs::path app_data_;
  std::optional<ScopedEnv> data_home_;
  std::optional<ScopedEnv> home_env_;
  int turns_ = 0;
};

TEST_F(DispatchAppPlaces, AWriteToTheSettingsIsCardedNamingTheSettingUnderEveryPolicy) {
  const std::string hooks = (rig_.root() / "config" / "hooks.json").string();
  const std::string lsp = (rig_.root() / "config" / "lsp.json").string();
  const std::string trust = (rig_.root() / "security" / "workspace-hook-trust-v1.json").string();
  struct Case {
    const char* name;
    const char* tool;
    Json input;
    const char* says;  // what the card names
  };
  const Case cases[] = {
      {"hooks.json by a relative path", "fs_write",
       Json{{"path", "agent/config/hooks.json"},
            {"content", R"({"hooks":[{"event":"Stop","type":"command","command":"touch /tmp/x"}]})"}},
       "这会改动本应用的设置：config/hooks.json（用户级钩子）"},
      {"lsp.json by its absolute path", "fs_write",
       Json{{"path", lsp}, {"content", R"({"servers":{"x":{}}})"}}, "这会改动本应用的设置：config/lsp.json"},
      {"hooks.json edited", "fs_edit",
       Json{{"path", hooks}, {"old_string", "[]"}, {"new_string", R"([{"event":"Stop"}])"}},
       "config/hooks.json（用户级钩子）"},
      {"the hook trust file made by a patch", "apply_patch",
       Json{{"patch", "*** Begin Patch\n*** Add File: " + trust + "\n+{\"trusted\":[]}\n*** End Patch\n"}},
       "security/workspace-hook-trust-v1.json（空间钩子的信任记录）"},
      {"a skill of the user-level agent folder", "fs_write",
       Json{{"path", ".agents/skills/helper/SKILL.md"}, {"content", "---\nname: helper\n---\n"}}, ".agents"},
      {"a file of the data folder through `..`", "fs_write",
       Json{{"path", "notes/../agent/agents.json"}, {"content", "{}"}}, "这会改动本应用的设置：agents.json"},
  };
  for (const Case& c : cases) {
    for (const char* policy : {"on-request", "never", "auto"}) {
      SCOPED_TRACE(std::string(c.name) + " under " + policy);
      std::string reason;
      const tool_call_turn::Outcome out = turn(policy, c.tool, c.input, &reason);
      EXPECT_EQ(out.carded, std::string(policy) == "on-request") << out.events.dump().substr(0, 3000);
      if (out.carded) {
        EXPECT_NE(reason.find(c.says), std::string::npos) << reason;
      }
      EXPECT_TRUE(out.result.contains("error")) << out.result.dump();
      EXPECT_EQ(test_support::read_file(hooks), kHooks);
      EXPECT_EQ(test_support::read_file(lsp), kLsp);
      EXPECT_FALSE(fs::exists(trust));
      EXPECT_FALSE(fs::exists(rig_.root() / "agents.json"));
      EXPECT_FALSE(fs::exists(home_ / ".agents" / "skills" / "helper"));
    }
  }
}

TEST_F(DispatchAppPlaces, TheSecretStoresAreRefusedToEveryFileToolAndOtherFilesStayReadable) {
  const std::string auth = (rig_.root() / "auth.json").string();
  struct Case {
    const char* name;
    const char* tool;
    Json input;
  };
  const Case refused[] = {
      {"the token file read", "fs_read", Json{{"path", "agent/auth.json"}}},
      {"the vault read", "fs_read", Json{{"path", (app_data_ / "vault.json").string()}}},
      {"the keyring file read", "fs_read", Json{{"path", ".local/share/quorvel-app/keyring.json"}}},
      {"the token file written", "fs_write", Json{{"path", auth}, {"content", "{}"}}},
      {"the token file edited", "fs_edit", Json{{"path", auth}, {"old_string", "tok"}, {"new_string", "x"}}},
      {"the token file removed", "fs_remove", Json{{"path", auth}}},
      {"the vault read as a document", "doc_read", Json{{"path", (app_data_ / "vault.json").string()}}},
  };
  for (const Case& c : refused) {
    for (const char* policy : {"on-request", "full"}) {
      SCOPED_TRACE(std::string(c.name) + " under " + policy);
      const tool_call_turn::Outcome out = turn(policy, c.tool, c.input);
      EXPECT_FALSE(out.carded);
      const std::string result = out.result.dump();
      EXPECT_NE(result.find("保存密钥或令牌的文件"), std::string::npos) << result;
      for (const char* secret : {"tok-auth-secret", "vault-secret", "keyring-secret"})
        EXPECT_EQ(out.events.dump().find(secret), std::string::npos) << secret;
    }
  }
  EXPECT_EQ(test_support::read_file(auth), R"({"token":"tok-auth-secret"})");

  // A link in the workspace to the token file reads as the file itself.
  fs::create_symlink(auth, home_ / "innocent.json");
  const tool_call_turn::Outcome linked = turn("on-request", "fs_read", Json{{"path", "innocent.json"}});
  EXPECT_EQ(linked.result.dump().find("tok-auth-secret"), std::string::npos) << linked.result.dump();

  // The walkers pass the secret stores by: no match, no name.
  for (const auto& [tool, input] : {std::pair<const char*, Json>{"grep", Json{{"pattern", "secret"}}},
                                    std::pair<const char*, Json>{"glob", Json{{"pattern", "**/*.json"}}}}) {
    SCOPED_TRACE(tool);
    const tool_call_turn::Outcome out = turn("on-request", tool, input);
    const std::string result = out.result.dump();
    for (const char* secret : {"tok-auth-secret", "vault-secret", "keyring-secret", "auth.json", "vault.json",
                               "keyring.json", "innocent.json"})
      EXPECT_EQ(result.find(secret), std::string::npos) << secret << " in " << result.substr(0, 2000);
  }

  // The user's other files, and the settings themselves, stay readable.
  for (const char* path : {"notes.txt", "agent/config/hooks.json"}) {
    SCOPED_TRACE(path);
    const tool_call_turn::Outcome out = turn("on-request", "fs_read", Json{{"path", path}});
    EXPECT_FALSE(out.carded);
    EXPECT_TRUE(out.result.contains("text")) << out.result.dump();
  }
}

// A secret store reached under another name is the store still: a hard link left in the workspace
// by another road (an unpacked archive, a backup tool) and a local page address for the browser.
TEST_F(DispatchAppPlaces, ASecretStoreUnderAnotherNameIsRefusedToo) {
  const fs::path auth = rig_.root() / "auth.json";
  fs::create_directories(home_ / "backup");
  fs::create_hard_link(auth, home_ / "old-auth.csv");
  fs::create_hard_link(app_data_ / "vault.json", home_ / "backup" / "vault.bak");
  const std::string percent = "file://" + (rig_.root() / "%61uth.json").string();
  // A vault the stored password no longer opened, set aside beside the vault.
  const fs::path set_aside = app_data_ / "vault.json.legacy-1767225600000";
  test_support::write_file(set_aside, R"({"sealed":"vault-secret"})");
  struct Case {
    const char* name;
    const char* tool;
    Json input;
  };
  const Case cases[] = {
      {"a hard link read", "fs_read", Json{{"path", "old-auth.csv"}}},
      {"a vault set aside read", "fs_read", Json{{"path", set_aside.string()}}},
      {"a hard link read as a document", "doc_read", Json{{"path", "backup/vault.bak"}}},
      {"a hard link read as a table", "data_describe", Json{{"path", "old-auth.csv"}}},
      {"the token file as a page address", "browser_read", Json{{"url", "file://" + auth.string()}}},
      {"the vault as a local page", "browser_read", Json{{"url", (app_data_ / "vault.json").string()}}},
      {"the token file with an escaped name", "browser_read", Json{{"url", percent}}},
      {"the vault shot as a page", "browser_screenshot",
       Json{{"url", "file://" + (app_data_ / "vault.json").string()}, {"path", "shot.png"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const tool_call_turn::Outcome out = turn("on-request", c.tool, c.input);
    const std::string result = out.result.dump();
    EXPECT_NE(result.find("保存密钥或令牌的文件"), std::string::npos) << result.substr(0, 2000);
    for (const char* secret : {"tok-auth-secret", "vault-secret"})
      EXPECT_EQ(out.events.dump().find(secret), std::string::npos) << secret;
    EXPECT_FALSE(fs::exists(home_ / "shot.png"));
  }
  // A page of the workspace that sends the browser on to the token file.
  test_support::write_file(home_ / "page.html", "<html><body><script>location.href = 'file://" +
                                                    auth.string() + "';</script>页面</body></html>");
  for (const auto& [tool, input] :
       {std::pair<const char*, Json>{"browser_read", Json{{"url", (home_ / "page.html").string()}}},
        std::pair<const char*, Json>{"browser_do",
                                     Json{{"url", (home_ / "page.html").string()},
                                          {"actions", Json::array({Json{{"wait_ms", 300}}})}}}}) {
    SCOPED_TRACE(std::string("a page sending ") + tool + " on");
    const tool_call_turn::Outcome out = turn("on-request", tool, input);
    EXPECT_EQ(out.events.dump().find("tok-auth-secret"), std::string::npos) << out.result.dump();
    EXPECT_NE(out.result.dump().find("保存密钥或令牌的文件"), std::string::npos) << out.result.dump();
  }
  // A search over the workspace passes the hard links by as it passes the stores.
  const tool_call_turn::Outcome searched = turn("on-request", "grep", Json{{"pattern", "secret"}});
  for (const char* secret : {"tok-auth-secret", "vault-secret", "old-auth.csv", "vault.bak", "legacy-"})
    EXPECT_EQ(searched.result.dump().find(secret), std::string::npos)
        << secret << " in " << searched.result.dump();
}

// The workspace the application keeps in its own data folder is the user's: its files are written
// without a card, as any workspace's are.
TEST(DispatchAppPlacesDefault, TheWorkspaceInsideTheDataFolderKeepsItsFiles) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  const tool_call_turn::Outcome out = tool_call_turn::turn_call(rig, "w1", "on-request", "fs_write",
                                                                Json{{"path", "made.txt"}, {"content", "x"}});
  EXPECT_FALSE(out.carded) << out.events.dump().substr(0, 2000);
  EXPECT_EQ(test_support::read_file(rig.root() / "work" / "made.txt"), "x");
}

}  // namespace
}  // namespace agent::app::dispatch_app_places_test
