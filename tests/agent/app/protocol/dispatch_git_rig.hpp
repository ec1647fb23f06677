// The set-up of the git tool's tests on the built application: a HOME of the test's own for git
// (a global configuration, no system one), a repository in the default workspace, plain git run
// as the tool runs it to show a fixture's harm, and the git tool reached as the application
// reaches it: a turn whose model asks for the call, approved through the dispatcher when it writes.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_rig.hpp"
#include "support/scoped_env.hpp"

namespace agent::app::dispatch_git_rig {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using dispatch_rig::DispatchRig;

// An object the repository does not hold: a partial clone fetches it from its promisor remote.
inline constexpr const char* kMissing = "0123456789abcdef0123456789abcdef01234567";

inline void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every file below `root` with its bytes, folders as "<folder>/".
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).string();
    out[entry.is_directory() ? name + "/" : name] = entry.is_directory() ? "" : text_of(entry.path());
  }
  return out;
}

// A HOME of the test's own for git (a global configuration, no system one), put back afterwards.
class GitHome {
 public:
  explicit GitHome(const fs::path& home) {
    put(home / ".gitconfig",
        "[user]\n\tname = Tester\n\temail = tester@example.invalid\n[init]\n\tdefaultBranch = main\n");
    env_.set("HOME", home.string());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_GLOBAL"}) env_.unset(name);
  }

 private:
  test_support::ScopedEnv env_;
};

class DispatchGitTest : public ::testing::Test {
 protected:
  DispatchGitTest() { fs::create_directories(outside_); }

  // git run directly in the work tree to build a fixture; true on exit code 0.
  bool fixture(const std::string& args) {
    return std::system(("cd '" + work_.string() + "' && git " + args + " >/dev/null 2>&1").c_str()) == 0;
  }

  // git run as the tool runs it: the settings of every run, the git directory and work tree named,
  // no editor, pager or prompt, no place taken from the environment. True on exit code 0.
  bool as_the_tool(const std::string& args) {
    const std::string line =
        "cd '" + work_.string() +
        "' && env -u GIT_INDEX_FILE -u GIT_OBJECT_DIRECTORY -u GIT_COMMON_DIR"
        " GIT_EDITOR=: GIT_SEQUENCE_EDITOR=: GIT_PAGER=cat GIT_TERMINAL_PROMPT=0 GIT_ASKPASS="
        " git -c core.hooksPath=/dev/null -c core.fsmonitor=false -c protocol.ext.allow=never"
        " -c submodule.recurse=false -c maintenance.auto=false -c gc.auto=0"
        " --git-dir='" +
        (work_ / ".git").string() + "' --work-tree='" + work_.string() + "' " + args + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }

  // The git tool of the built application, called in the work tree.
  Json call(const std::string& subcommand, std::vector<std::string> args) {
    const auto git = rig_.app->agent->tools().get_tool("git");
    EXPECT_NE(git, nullptr);
    if (git == nullptr) return Json();
    ToolContext ctx;
    ctx.roots = {work_};
    Json request{{"subcommand", subcommand}, {"args", args}};
    auto done =
        asio::co_spawn(rig_.runtime.executor(), git->call(std::move(request), ctx), asio::use_future).get();
    EXPECT_TRUE(done.has_value());
    return done ? done->value : Json();
  }

  // The git call as a turn makes it: the model asks for it in a send to the session `session`,
  // the user approves it through the dispatcher when the guard holds it, and the turn's recorded
  // tool result is the answer.
  Json turn_call(const std::string& subcommand, std::vector<std::string> args) {
    const std::string session = "g" + std::to_string(++turns_);
    last_session_ = session;
    const std::string call_id = "call-" + session;
    // The model asks for the call while the turn has no tool result yet, whatever other requests
    // of the application reach it; then it answers with the default text.
    const std::string text = "git, please (" + session + ")";
    const std::string input = Json{{"subcommand", subcommand}, {"args", args}}.dump();
    rig_.chat->respond(
        [this, text, call_id,
         input](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
          if (other_answers_) {
            if (auto answer = other_answers_(request)) return answer;
          }
          if (request.body.find(text) == std::string::npos ||
              request.body.find("\"role\":\"tool\"") != std::string::npos)
            return std::nullopt;
          return fakes::whole_tool_call(call_id, "git", input);
        });
    rig_.chat->script({"好了"});
    auto sent = rig_.start(Json{{"cmd", "send"}, {"session_id", session}, {"text", text}}.dump());
    const auto pending = [&] { return !rig_.app->approvals->pending_approvals_for_session(session).empty(); };
    const auto ready = [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
    EXPECT_TRUE(DispatchRig::until([&] { return pending() || ready(); }));
    last_carded_ = !ready();
    if (!ready()) {
      EXPECT_EQ(rig_.request(R"({"cmd":"approve","session_id":")" + session + R"(","call_id":")" + call_id +
                             R"(","approved":true})"),
                R"({"ok":true,"data":{"resolved":true,"call_id":")" + call_id +
                    R"(","approved":true,"all":false,"persist_error":null}})");
    }
    const Json reply = DispatchRig::parse(sent.get());
    EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
    const Json events = DispatchRig::parse(rig_.request(R"({"cmd":"get_events","session_id":")" + session +
                                                        R"(","limit":200})"))["data"]["events"];
    for (const auto& e : events)
      if (e.value("kind", "") == "tool_result") return e["output"];
    ADD_FAILURE() << "no tool result in " << events.dump();
    return Json();
  }

  // A program in HOME that leaves the marker `name` in HOME when it runs, then runs `tail` (by
  // default passing its input on).
  std::string marker_program(const std::string& name, const std::string& tail = "cat\n") {
    const fs::path path = home_ / ("run-" + name);
    put(path, "#!/bin/sh\ntouch '" + (home_ / name).string() + "'\n" + tail);
    ::chmod(path.c_str(), 0755);
    return path.string();
  }

  DispatchRig rig_;
  fs::path home_ = rig_.dir.path() / "home";
  GitHome git_home_{home_};
  fs::path work_ = rig_.root() / "work";
  fs::path outside_ = rig_.dir.path() / "outside";
  int turns_ = 0;
  std::string last_session_;  // the session of the last turn_call
  bool last_carded_ = false;  // whether the last turn_call's call was put to the user
  // Answers the model gives besides those of turn_call (another session's, a sub-agent's), asked
  // first; set before the first turn_call.
  fakes::FakeChatServer::Responder other_answers_;
};

}  // namespace agent::app::dispatch_git_rig
