// Opening a workspace's folder from the workbench through the host's real desktop layer: the
// shell's opener runs the xdg-open it finds on PATH (a stand-in here) and waits for it, so that
// an opener that fails is answered as a failure in Chinese, not as opened.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/agent_host/desktop_services.hpp"
#include "bridge_rig.hpp"

namespace {

namespace fs = std::filesystem;
namespace ah = app::agent_host;
using host_test::Json;

// PATH names only `dir` while it lives.
class PathOnly {
 public:
  explicit PathOnly(const fs::path& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathOnly() { ::setenv("PATH", old_.c_str(), 1); }
  PathOnly(const PathOnly&) = delete;
  PathOnly& operator=(const PathOnly&) = delete;

 private:
  std::string old_ = "/usr/bin:/bin";
};

class AgentBridgeFolderOpener : public bridge_rig::AgentBridgeServerTest {
 protected:
  // The host's own file manager layer; a stand-in that ends is always waited for (however slow
  // the machine), so what it answers is what it did.
  AgentBridgeFolderOpener() { file_manager = ah::desktop_file_browser(std::chrono::hours(1)); }

  fs::path bin() const { return dir / "bin"; }
  fs::path argv_file() const { return dir / "xdg-open.argv"; }

  // xdg-open on PATH: notes its arguments, one a line, and exits with `code`.
  void stand_in(int code) {
    fs::create_directories(bin());
    const fs::path script = bin() / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                          << argv_file().string() << "'\nexit " << code << "\n";
    ::chmod(script.c_str(), 0755);
  }

  Json reply(const std::string& body) {
    auto parsed = base::parse_json_text(post("/api", body), &base::decode_json_value);
    return parsed ? *parsed : Json();
  }

  std::string handed_argument() {
    std::ifstream in(argv_file());
    std::string line;
    std::getline(in, line);
    return line;
  }
};

TEST_F(AgentBridgeFolderOpener, AFailedOpenerIsAFailureInChineseAndASuccessOpens) {
  const std::string open = R"({"cmd":"open_workspace_folder","id":"default"})";
  const std::string reveal = R"({"cmd":"reveal_workspace_path","workspace_id":"default"})";
  struct Case {
    const std::string* request;
    int code;             // the stand-in's exit code
    const char* message;  // "" : answered as done
  };
  const Case cases[] = {
      {&open, 3, "bad request: 无法打开文件浏览器：系统里没有可用的文件管理器（xdg-open 退出码 3）"},
      {&open, 4, "bad request: 无法打开文件浏览器：文件管理器没能打开它（xdg-open 退出码 4）"},
      {&open, 1, "bad request: 无法打开文件浏览器：打开文件夹的程序出错（xdg-open 退出码 1）"},
      {&open, 0, ""},
      // The workspace's root is a folder: it is opened the same way.
      {&reveal, 3, "bad request: 无法打开文件浏览器：系统里没有可用的文件管理器（xdg-open 退出码 3）"},
      {&reveal, 0, ""},
  };
  const Json listed = reply(R"({"cmd":"list_workspaces"})");
  const std::string root = listed["data"]["current"]["path"];
  ASSERT_FALSE(root.empty()) << listed;
  PathOnly path(bin());
  for (const Case& c : cases) {
    SCOPED_TRACE(*c.request + " with exit " + std::to_string(c.code));
    stand_in(c.code);
    fs::remove(argv_file());
    const Json answer = reply(*c.request);
    // The folder, as the one argument.
    std::error_code ec;
    EXPECT_EQ(fs::canonical(handed_argument(), ec), fs::canonical(root)) << handed_argument();
    if (*c.message == '\0') {
      EXPECT_EQ(answer["ok"], true) << answer;
      continue;
    }
    EXPECT_EQ(answer["ok"], false) << answer;
    EXPECT_EQ(answer["error"]["code"], "bad_request") << answer;
    EXPECT_EQ(answer["error"]["message"], c.message) << answer;
  }
  // The answer names the folder that was opened, not the workspace's id.
  EXPECT_EQ(reply(open)["data"]["opened"], root);
}

TEST_F(AgentBridgeFolderOpener, WithoutAnOpenerOnPathTheCauseSaysSo) {
  fs::create_directories(bin());
  PathOnly path(bin());
  const Json answer = reply(R"({"cmd":"open_workspace_folder","id":"default"})");
  EXPECT_EQ(answer["ok"], false) << answer;
  EXPECT_EQ(answer["error"]["message"],
            "bad request: 无法打开文件浏览器：系统里找不到 xdg-open，无法打开文件夹")
      << answer;
}

}  // namespace
