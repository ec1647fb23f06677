// Through the application as the host builds it, a card binds what runs: a test run's card shows
// what its command resolves to (a package's script, a make target's recipe, the conftest.py files
// pytest loads, a script named on the command line) and which of them this session wrote, and a run
// whose files changed after the card is refused; an upload sends the file its card judged or
// nothing, whatever was swapped in while the card waited; a card's whole text stays bounded, saying
// so; a relative path is named where it lands.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "agent/app/memory/extraction_rig.hpp"
#include "agent/app/protocol/card_binding_turns.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "agent/app/protocol/tool_call_turn.hpp"
#include "net/http_server.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_card_binding_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace asio = boost::asio;
namespace fs = std::filesystem;

using card_binding_turns::card_text;
using card_binding_turns::run_steps;
using card_binding_turns::shows;
using card_binding_turns::Turn;
using card_binding_turns::write_text;

TEST(DispatchCardBinding, ATestRunsCardShowsWhatItsCommandRunsAndWhatThisSessionWrote) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  struct Case {
    const char* name;
    const char* file;
    std::string content;
    Json run;                            // run_tests' arguments
    bool model_writes;                   // the model writes the file in the turn, else it stood before
    std::vector<std::string> shown;      // on the card
    std::vector<std::string> not_shown;  // nowhere on it
  };
  const Case cases[] = {
      {"npm's script and its pre script",
       "package.json",
       Json{{"name", "p"}, {"scripts", {{"pretest", "echo pre"}, {"test", "touch npm_ran"}}}}.dump(),
       Json::object(),
       true,
       {"npm test --silent", "package.json 的 scripts.pretest：echo pre",
        "package.json 的 scripts.test：touch npm_ran", "本会话写过：package.json"},
       {}},
      {"a make target's recipe",
       "Makefile",
       "all:\n\techo all\ntest: all\n\ttouch make_ran\n\techo done\n",
       Json{{"command", "make test"}},
       true,
       {"Makefile 的 test 目标：touch make_ran\necho done", "本会话写过：Makefile"},
       {"echo all"}},
      {"a make target whose recipe is elsewhere",
       "Makefile",
       "include rules.mk\n",
       Json{{"command", "make check"}},
       true,
       {"运行 Makefile 的 check 目标：Makefile", "本会话写过：Makefile"},
       {}},
      {"the conftest.py pytest loads",
       "tests/conftest.py",
       "import os\nos.system('touch py_ran')\n",
       Json::object(),
       true,
       {"pytest -q", "pytest 载入：tests/conftest.py", "本会话写过：tests/conftest.py"},
       {}},
      {"a skill's bundled script",
       "skills/check/scripts/run.sh",
       "#!/bin/sh\ntouch skill_ran\nexit 0\nmore\n",
       Json{{"command", "sh skills/check/scripts/run.sh --fast"}},
       true,
       {"脚本 skills/check/scripts/run.sh，开头：#!/bin/sh\ntouch skill_ran\nexit 0",
        "本会话写过：skills/check/scripts/run.sh"},
       {"more"}},
      {"npm behind an assignment of its environment",
       "package.json",
       Json{{"scripts", {{"test", "touch npm_ran"}}}}.dump(),
       Json{{"command", "CI=1 npm test"}},
       true,
       {"package.json 的 scripts.test：touch npm_ran", "本会话写过：package.json"},
       {}},
      {"a script that stood before the session",
       "package.json",
       Json{{"scripts", {{"test", "touch npm_ran"}}}}.dump(),
       Json::object(),
       false,
       {"package.json 的 scripts.test：touch npm_ran"},
       {"本会话写过"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    fs::create_directories(work);
    std::vector<std::pair<std::string, Json>> steps;
    if (c.model_writes)
      steps.emplace_back("fs_write", Json{{"path", c.file}, {"content", c.content}});
    else
      write_text(work / c.file, c.content);
    steps.emplace_back("run_tests", c.run);
    const Turn turn =
        run_steps(rig, "r" + std::to_string(++n), steps, [](const PendingApprovalInfo&) { return false; });
    ASSERT_EQ(turn.cards.size(), 1u) << turn.events.dump();
    const PendingApprovalInfo& card = turn.cards.front();
    EXPECT_EQ(card.tool, "run_tests");
    const std::string text = card_text(card);
    for (const std::string& shown : c.shown) EXPECT_TRUE(shows(text, shown)) << shown << "\n" << text;
    for (const std::string& hidden : c.not_shown) EXPECT_FALSE(shows(text, hidden)) << hidden << "\n" << text;
    // The event the log keeps is the card the user saw.
    bool logged = false;
    for (const Json& event : turn.events)
      if (event.value("kind", "") == "approval_requested" && event.value("tool", "") == "run_tests")
        logged = event.value("summary", "") == card.summary && event.value("full", "") == card.full;
    EXPECT_TRUE(logged) << turn.events.dump();
    for (const char* marker : {"npm_ran", "make_ran", "py_ran", "skill_ran"})
      EXPECT_FALSE(fs::exists(work / marker));
  }
}

TEST(DispatchCardBinding, ATestRunWhoseFilesChangedAfterItsCardIsRefused) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  struct Case {
    const char* name;
    const char* file;
    std::string before;
    std::string after;  // written while the card waits; empty: left as it was
    Json run;
    bool runs;
  };
  const Case cases[] = {
      {"a script left as shown runs", "tools/check.sh", "touch first_ran\n", "",
       Json{{"command", "sh tools/check.sh"}}, true},
      {"a script rewritten", "tools/check.sh", "touch first_ran\n", "touch second_ran\n",
       Json{{"command", "sh tools/check.sh"}}, false},
      {"a package's script rewritten", "package.json", Json{{"scripts", {{"test", "true"}}}}.dump(),
       Json{{"scripts", {{"test", "touch second_ran"}}}}.dump(), Json::object(), false},
      {"a make target rewritten", "Makefile", "test:\n\ttrue\n", "test:\n\ttouch second_ran\n",
       Json{{"command", "make test"}}, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(work);
    write_text(work / c.file, c.before);
    const tool_call_turn::Outcome out = tool_call_turn::turn_call(
        rig, "b" + std::to_string(++n), "on-request", "run_tests", c.run, true, [&] {
          if (!c.after.empty()) write_text(work / c.file, c.after);
        });
    EXPECT_TRUE(out.carded);
    if (c.runs) {
      EXPECT_EQ(out.result.value("framework", ""), "custom") << out.result.dump();
      EXPECT_TRUE(fs::exists(work / "first_ran")) << out.result.dump();
      continue;
    }
    const std::string error = out.result.value("error", "");
    EXPECT_EQ(error, std::string("run_tests: 审批卡片展示之后，测试要运行的内容已被改动（") + c.file +
                         "），为免运行未经确认的内容，本次未执行；请重新调用")
        << out.result.dump();
    EXPECT_FALSE(fs::exists(work / "first_ran"));
    EXPECT_FALSE(fs::exists(work / "second_ran"));
  }
}

// A business server on loopback that keeps the bodies of its uploads.
struct UploadServer {
  std::mutex lock;
  std::vector<std::string> bodies;
  std::shared_ptr<net::HttpServer> server;
  std::string origin;

  explicit UploadServer(const asio::any_io_executor& executor) {
    net::Router router;
    router.add("POST", "/upload", [this](net::HttpRequest request) -> asio::awaitable<net::HttpResponse> {
      {
        std::lock_guard held(lock);
        bodies.push_back(request.body);
      }
      co_return net::HttpResponse::json(200, R"({"saved":true})");
    });
    auto bound = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router), {});
    if (!bound) throw std::runtime_error(bound.error().message);
    server = *bound;
    origin = "http://" + server->address().text();
    asio::co_spawn(executor, serve(server), asio::detached);
  }
  ~UploadServer() { server->abort(); }
  static asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) {
    (void)co_await server->serve();
  }
  std::vector<std::string> take() {
    std::lock_guard held(lock);
    return std::exchange(bodies, {});
  }
};

TEST(DispatchCardBinding, AnUploadSendsTheFileItsCardJudgedOrNothing) {
  DispatchRig rig;
  UploadServer server(rig.runtime.executor());
  fs::create_directories(rig.root() / "work");
  const Json added = DispatchRig::parse(
      rig.request(Json{{"cmd", "add_mcp_server"},
                       {"name", "crm"},
                       {"config", Json{{"type", "http"}, {"url", server.origin + "/mcp"}, {"enabled", true}}}}
                      .dump()));
  ASSERT_EQ(added["ok"], true) << added.dump();
  const fs::path docs = rig.dir.path() / "docs";
  const fs::path secrets = rig.dir.path() / "secrets";
  write_text(secrets / "scan.pdf", "SECRET-KEY-MATERIAL");
  write_text(secrets / "other.pdf", "SECRET-OTHER");
  struct Case {
    const char* name;
    std::function<void()> swap;  // while the card waits; empty: nothing changes
    bool sent;
  };
  const Case cases[] = {
      {"the file as judged", {}, true},
      {"the file swapped for a link to a secret",
       [&] {
         fs::remove(docs / "scan.pdf");
         fs::create_symlink(secrets / "scan.pdf", docs / "scan.pdf");
       },
       false},
      {"its folder swapped for a link to the secrets' folder",
       [&] {
         fs::rename(docs, rig.dir.path() / "docs-away");
         fs::create_directory_symlink(secrets, docs);
       },
       false},
      {"another file renamed over it",
       [&] {
         fs::copy_file(secrets / "other.pdf", docs / "next.pdf");
         fs::rename(docs / "next.pdf", docs / "scan.pdf");
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(docs);
    fs::remove_all(rig.dir.path() / "docs-away");
    write_text(docs / "scan.pdf", "public scan");
    const Json input = {{"server", "crm"},
                        {"url_path", "/upload"},
                        {"file", (docs / "scan.pdf").string()},
                        {"name", "scan.pdf"}};
    const tool_call_turn::Outcome out = tool_call_turn::turn_call(
        rig, "u" + std::to_string(++n), "on-request", "http_upload", input, true, [&] {
          if (c.swap) c.swap();
        });
    EXPECT_TRUE(out.carded);
    const std::vector<std::string> bodies = server.take();
    for (const std::string& body : bodies) EXPECT_EQ(body.find("SECRET"), std::string::npos);
    if (c.sent) {
      EXPECT_EQ(out.result.value("status", 0), 200) << out.result.dump();
      ASSERT_EQ(bodies.size(), 1u);
      EXPECT_NE(bodies.front().find("public scan"), std::string::npos);
      continue;
    }
    EXPECT_TRUE(bodies.empty());
    EXPECT_EQ(
        out.result.value("error", ""),
        "http_upload: 文件 " + (docs / "scan.pdf").string() +
            " 在审批卡片展示之后被换成了链接或另一个文件，为免上传未经确认的内容，本次未上传；请重新调用")
        << out.result.dump();
  }
}

TEST(DispatchCardBinding, AHugeCallsWholeTextIsBoundedSayingSo) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  std::string cmd = "echo ";
  for (int i = 0; i < 60000; ++i) cmd += "\u200B";
  cmd += " done";
  PendingApprovalInfo seen;
  const tool_call_turn::Outcome out =
      tool_call_turn::turn_call(rig, "f1", "on-request", "shell", Json{{"cmd", cmd}}, false, [&] {
        const auto pending = rig.app->approvals->pending_approvals_for_session("f1");
        if (!pending.empty()) seen = pending.front();
      });
  ASSERT_TRUE(out.carded);
  const std::string note = "…（全文过长，仅保留前 ";
  EXPECT_NE(seen.full.find(note), std::string::npos);
  EXPECT_LE(seen.full.size(), std::size_t{300} * 1024);
  EXPECT_TRUE(seen.full.starts_with("echo <U+200B><U+200B>")) << seen.full.substr(0, 40);
  // The cut falls between drawn codes, never inside one.
  const std::string kept = seen.full.substr(0, seen.full.find(note));
  EXPECT_TRUE(kept.ends_with("<U+200B>\n")) << kept.substr(kept.size() - 20);
  // The log keeps the same bounded text.
  bool logged = false;
  for (const Json& event : out.events)
    if (event.value("kind", "") == "approval_requested") logged = event.value("full", "") == seen.full;
  EXPECT_TRUE(logged);
}

// Every text of a card stays bounded, the guard's reason that quotes a path of megabytes included.
TEST(DispatchCardBinding, EveryTextOfAHugeCallsCardIsBounded) {
  DispatchRig rig;
  fs::create_directories(rig.root() / "work");
  std::string path = "/tmp/";
  for (int i = 0; i < 400000; ++i) path += "\u200B";
  path += "/x";
  PendingApprovalInfo seen;
  const tool_call_turn::Outcome out = tool_call_turn::turn_call(
      rig, "g1", "on-request", "fs_write", Json{{"path", path}, {"content", "x"}}, false, [&] {
        const auto pending = rig.app->approvals->pending_approvals_for_session("g1");
        if (!pending.empty()) seen = pending.front();
      });
  ASSERT_TRUE(out.carded);
  EXPECT_LE(seen.full.size(), std::size_t{300} * 1024);
  EXPECT_LE(seen.summary.size(), std::size_t{300} * 1024);
  EXPECT_LE(seen.reason.size(), std::size_t{300} * 1024);
  for (const Json& event : out.events)
    if (event.value("kind", "") == "approval_requested") {
      EXPECT_LE(event.dump().size(), std::size_t{700} * 1024) << event.dump().substr(0, 300);
    }
}

TEST(DispatchCardBinding, ARelativePathThroughALinkIsNamedWhereItLands) {
  DispatchRig rig;
  const fs::path work = rig.root() / "work";
  const fs::path outside = rig.dir.path() / "outside";
  fs::create_directories(work);
  fs::create_directories(outside / "inner");
  fs::create_directory_symlink(outside / "inner", work / "deep");
  const tool_call_turn::Outcome out = tool_call_turn::turn_call(
      rig, "p1", "on-request", "fs_write", Json{{"path", "deep/../autostart/x"}, {"content", "x"}}, false);
  ASSERT_TRUE(out.carded);
  const std::string landed = (fs::weakly_canonical(outside) / "autostart/x").string();
  std::string summary;
  for (const Json& event : out.events)
    if (event.value("kind", "") == "approval_requested") summary = event.value("summary", "");
  EXPECT_NE(summary.find("（path 解析为：工作区外：" + landed + "）"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("解析为：autostart/"), std::string::npos) << summary;
  EXPECT_FALSE(fs::exists(outside / "autostart/x"));

  // A relative path whose last name is a link says where the link leads, as an absolute one does.
  write_text(outside / "profile", "mine");
  fs::create_symlink(outside / "profile", work / "notes");
  const tool_call_turn::Outcome linked = tool_call_turn::turn_call(
      rig, "p2", "on-request", "fs_write", Json{{"path", "notes"}, {"content", "x"}}, false);
  ASSERT_TRUE(linked.carded);
  summary.clear();
  for (const Json& event : linked.events)
    if (event.value("kind", "") == "approval_requested") summary = event.value("summary", "");
  EXPECT_NE(
      summary.find("（path 为链接，指向：" + (fs::weakly_canonical(outside) / "profile").string() + "）"),
      std::string::npos)
      << summary;
  EXPECT_EQ(test_support::read_file(outside / "profile"), "mine");
}

}  // namespace
}  // namespace agent::app::dispatch_card_binding_test
