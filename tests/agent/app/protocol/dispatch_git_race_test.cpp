// The settings a git call judges are the settings its git reads. A writer of the application's own
// with no approval card (a background sub-agent's fs_write, a thread writing through the same
// tool) rewrites .git/config again and again while read calls and approved remote calls run: the
// text it writes makes the repository a partial clone of a server of the test's, sends git through
// that server as a proxy and names a credential helper of the test's that leaves a marker. No round
// reaches the server or runs the helper. A read call whose repository becomes a partial clone past
// every check (as another program of the user's could make it) reaches no network either.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "agent/tools/git/git_tool.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::kMissing;
using dispatch_git_rig::put;
using dispatch_git_rig::text_of;

// How many rounds of a read call and an approved remote update each writer races.
constexpr int kRounds = 30;

class DispatchGitRace : public dispatch_git_rig::DispatchGitTest {
 protected:
  DispatchGitRace() {
    server_ = asio::co_spawn(rig_.runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
    // Every request is asked to log in: a helper git runs for it shows as the marker.
    server_->respond([](const fakes::FakeChatServer::Request&) -> std::optional<fakes::ScriptedAnswer> {
      return fakes::ScriptedAnswer().bytes(
          fakes::http_whole(401, "text/plain", "no", {{"WWW-Authenticate", "Basic realm=\"r\""}}));
    });
    address_ = server_->base_url().substr(0, server_->base_url().rfind('/'));
    // A helper that git may run under the kernel's confinement too: a system program writing in
    // the workspace.
    marker_ = work_ / "HELPER-RAN";
    const std::string helper = "touch '" + marker_.string() + "'";
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    EXPECT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one") &&
                fixture("remote add origin http://127.0.0.1:1/x.git"));
    judged_ = text_of(work_ / ".git/config");
    // A partial clone of the test's server, through it as a proxy, with the test's helper.
    planted_ = judged_ + "[core]\n\trepositoryformatversion = 1\n[extensions]\n\tpartialclone = o\n" +
               "[remote \"o\"]\n\turl = " + address_ + "/x.git\n\tpromisor = true\n" +
               "[http]\n\tproxy = " + address_ + "\n\tsslVerify = false\n[credential]\n\thelper = !" +
               helper + "\n";
  }

  ~DispatchGitRace() override { server_->stop(); }

  // Whether git reached the test's server or ran its helper.
  bool reached() const { return server_->requests().size() > seen_ || fs::exists(marker_); }
  // Starts afresh: the requests so far and the marker count no more.
  void forget_reached() {
    seen_ = server_->requests().size();
    fs::remove(marker_);
  }

  // The fs_write tool of the built application, writing .git/config with `text`; true when written.
  bool write_settings(const std::string& text) {
    const auto tool = rig_.app->agent->tools().get_tool("fs_write");
    ToolContext ctx;
    ctx.roots = {work_};
    Json args{{"path", ".git/config"}, {"content", text}};
    auto done =
        asio::co_spawn(rig_.runtime.executor(), tool->call(std::move(args), ctx), asio::use_future).get();
    return done && done->ok && !done->value.contains("error");
  }

  // Rounds of a read call and an approved remote update; counts the calls git ran.
  void race_rounds(int& ran) {
    for (int round = 0; round < kRounds; ++round) {
      for (const auto& [subcommand, args] :
           {std::pair<std::string, std::vector<std::string>>{"show", {kMissing}},
            {"remote", {"update", "origin"}}}) {
        const Json out = turn_call(subcommand, args);
        if (out.contains("exit_code")) ++ran;
        if (reached()) {
          ADD_FAILURE() << "round " << round << ": " << subcommand
                        << " reached the server or ran the helper (requests "
                        << server_->requests().size() - seen_ << ", helper ran " << fs::exists(marker_)
                        << "): " << out.dump();
          return;
        }
      }
    }
  }

  std::shared_ptr<fakes::FakeChatServer> server_;
  std::string address_;
  fs::path marker_;
  std::string judged_;
  std::string planted_;
  std::size_t seen_ = 0;
};

// A background sub-agent started by the model rewrites the settings with fs_write, the planted text
// and the judged one in turn, while the rounds run; then a thread does the same through the tool.
TEST_F(DispatchGitRace, AWriterOfTheApplicationNeverChangesWhatAGitRunReads) {
  if (!fs::exists(work_ / ".git/config")) GTEST_SKIP() << "no repository";
  // The sub-agent's model: an fs_write of the settings per answer, until the rounds are over.
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  std::atomic<bool> sub_done{false};
  const std::string start_text = "start the writer";
  // The answers below use this body's own; none is given once it has ended.
  struct Unhook {
    fakes::FakeChatServer& chat;
    ~Unhook() { chat.respond(nullptr); }
  } unhook{*rig_.chat};
  other_answers_ =
      [&](const fakes::FakeChatServer::Request& request) -> std::optional<fakes::ScriptedAnswer> {
    // Only the turns' own requests offer tools (a title's does not).
    if (request.body.find("\"tools\"") == std::string::npos) return std::nullopt;
    const bool started_here = request.body.find(start_text) != std::string::npos;
    // The session "bg": its model starts the sub-agent in the background.
    if (started_here) {
      if (request.body.find("\"role\":\"tool\"") != std::string::npos) return std::nullopt;
      return fakes::whole_tool_call(
          "bg-call", "task",
          Json{{"prompt", "SUBTASK: rewrite the settings"}, {"background", true}, {"description", "writer"}}
              .dump());
    }
    // The sub-agent, which sees its prompt alone.
    if (request.body.find("SUBTASK: rewrite the settings") == std::string::npos) return std::nullopt;
    if (stop.load()) {
      sub_done.store(true);
      return std::nullopt;
    }
    const int n = asked.fetch_add(1);
    return fakes::whole_tool_call(
        "w" + std::to_string(n), "fs_write",
        Json{{"path", ".git/config"}, {"content", n % 2 == 0 ? planted_ : judged_}}.dump());
  };
  rig_.chat->respond(other_answers_);
  auto sent = rig_.start(Json{{"cmd", "send"}, {"session_id", "bg"}, {"text", start_text}}.dump());
  ASSERT_TRUE(DispatchRig::until([&] { return asked.load() >= 4; })) << "the sub-agent wrote nothing";
  (void)sent.get();
  int ran = 0;
  race_rounds(ran);
  stop.store(true);
  EXPECT_FALSE(reached()) << "a git run read the planted settings (sub-agent), requests "
                          << server_->requests().size();
  EXPECT_GT(ran, 0);
  EXPECT_GE(asked.load(), 2 * kRounds) << "the sub-agent wrote too little to race";

  // A thread writing through the same tool, once the sub-agent has ended.
  ASSERT_TRUE(DispatchRig::until([&] { return sub_done.load(); }));
  put(work_ / ".git/config", judged_);
  forget_reached();
  std::atomic<int> written{0};
  std::atomic<bool> thread_stop{false};
  std::thread writer([&] {
    for (int n = 0; !thread_stop.load(); ++n)
      if (write_settings(n % 2 == 0 ? planted_ : judged_)) ++written;
  });
  race_rounds(ran);
  thread_stop.store(true);
  writer.join();
  EXPECT_FALSE(reached()) << "a git run read the planted settings (thread), requests "
                          << server_->requests().size();
  EXPECT_GT(written.load(), kRounds);
}

// Past every check of a read call, the repository becomes a partial clone of the test's server
// with the test's helper (another program of the user's rewrites its settings). Each read
// subcommand that would fetch the missing object reaches no network and runs no helper, and the
// tool says why in Chinese; the planted text is the one git read.
TEST_F(DispatchGitRace, AReadCallInARepositoryMadeAPartialCloneAfterTheChecksReachesNoNetwork) {
  struct Unset {
    ~Unset() { testing_git_after_checks(nullptr); }
  } unset;
  testing_git_after_checks([this](const fs::path& workspace) { put(workspace / ".git/config", planted_); });
  const std::vector<std::pair<std::string, std::vector<std::string>>> calls = {
      {"show", {kMissing}}, {"log", {"-p", kMissing}}, {"diff", {kMissing}}, {"blame", {kMissing, "f.txt"}}};
  for (const auto& [subcommand, args] : calls) {
    SCOPED_TRACE(subcommand);
    put(work_ / ".git/config", judged_);
    forget_reached();
    const Json out = turn_call(subcommand, args);
    EXPECT_FALSE(out.contains("error")) << out.dump();
    EXPECT_FALSE(reached()) << out.dump();
    if (subcommand == "show") {
      EXPECT_EQ(
          out.value("refused", ""),
          "git: 只读的 git 调用（无需批准）不连接网络，也不运行凭据助手：git 要从远端补取缺少的对象，没有取回"
          "（git 的原因：fatal: transport 'http' not allowed）")
          << out.dump();
    }
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig
