#include "agent/tools/git/git_tool.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>

#include "git_rig.hpp"

namespace git_tool_test {

using agent::Json;
using git_rig::GitTool;
using git_rig::write_script;
namespace fs = std::filesystem;

// Messages are compared whole, so their wording and the order of the names in them are part of
// what callers see. No repository exists here, which makes a refusal distinguishable from an
// answer given by git itself.
TEST_F(GitTool, RefusesBeforeRunning) {
  // Starts with the quote that closes the subcommand's name, so "git: 子命令 'push" + whitelist reads
  // as one sentence. The two raw literals join without a gap in the middle of the list.
  const std::string whitelist =
      R"(' 不在白名单（读:["status", "diff", "log", "show", "ls-files", "rev-parse", "blame"] 写:["add", )"
      R"("commit", "checkout", "restore", "switch", "stash", "init", "branch", "remote"]）)";
  const std::string output_refusal =
      "git: --output 不允许（会绕过文件写审批）；请把输出读回后用 fs_write 落盘";
  const std::string program_refusal =
      R"(git: ["--ext-diff", "--textconv"] 不允许（会执行仓库配置的外部命令，绕过子进程白名单）)";
  // A missing, numeric or non-object input shares one message, while an empty string counts as a
  // given name that is not on the list. "Status" is refused because the match is case-sensitive.
  // Options are caught both bare and in their "=value" form.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "git: 'subcommand' is required"},
      {Json{{"subcommand", 3}}, "git: 'subcommand' is required"},
      {Json::array({"status"}), "git: 'subcommand' is required"},
      {Json{{"subcommand", "push"}}, "git: 子命令 'push" + whitelist},
      {Json{{"subcommand", "fetch"}}, "git: 子命令 'fetch" + whitelist},
      {Json{{"subcommand", "reset"}}, "git: 子命令 'reset" + whitelist},
      {Json{{"subcommand", "tag"}}, "git: 子命令 'tag" + whitelist},
      {Json{{"subcommand", "Status"}}, "git: 子命令 'Status" + whitelist},
      {Json{{"subcommand", ""}}, "git: 子命令 '" + whitelist},
      {Json{{"subcommand", "log"}, {"args", Json::array({"-1", 2})}},
       "git: 'args' 含非字符串项，已拒绝执行（请全部传字符串）"},
      {Json{{"subcommand", "diff"}, {"args", Json::array({"--output"})}}, output_refusal},
      {Json{{"subcommand", "diff"}, {"args", Json::array({"--output=x.patch"})}}, output_refusal},
      {Json{{"subcommand", "diff"}, {"args", Json::array({"--ext-diff"})}}, program_refusal},
      {Json{{"subcommand", "log"}, {"args", Json::array({"--textconv=cat"})}}, program_refusal},
      {Json{{"subcommand", "show"}, {"args", Json::array({"--textconv"})}}, program_refusal},
      // The --output pass covers every argument before the program options are looked at.
      {Json{{"subcommand", "diff"}, {"args", Json::array({"--ext-diff", "--output=x"})}}, output_refusal},
  };
  for (const auto& [args, message] : cases) EXPECT_EQ(error_of(tool_, args), message) << args.dump();
  // No refused call left anything behind, not even a `.git` folder.
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(GitTool, RealGitGivesTheRunnersForms) {
  ASSERT_TRUE(git("init -q"));
  builtin_rig::put(dir_ / "a.txt", "one\n");

  auto added = run(Json{{"subcommand", "add"}, {"args", Json::array({"a.txt"})}});
  EXPECT_EQ(added["ok"], true) << added.dump();
  EXPECT_EQ(added["exit_code"], 0);
  // An argument with blanks, quotes and shell characters reaches git as one argument.
  const std::string message = R"(first "quoted" 'single' $(touch pwned) ; | *)";
  auto committed = run(Json{{"subcommand", "commit"}, {"args", Json::array({"-q", "-m", message})}});
  EXPECT_EQ(committed["exit_code"], 0) << committed.dump();
  // Reads the message back from history, where `%s` prints the subject line. The message holds no
  // newline, so it must return whole, followed by the one newline that log adds.
  auto subject = run(Json{{"subcommand", "log"}, {"args", Json::array({"-1", "--format=%s"})}});
  EXPECT_EQ(subject["stdout"], message + "\n");
  // A shell expanding `$(touch pwned)` would have created this file in the working directory.
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));

  auto clean = run(Json{{"subcommand", "status"}, {"args", "--porcelain"}});  // a text: ignored
  // The order is checked too. These names are not alphabetical, so the comparison also needs Json
  // to keep its members as they were inserted. A normal finish carries no `note` or `cancelled`
  // member.
  const std::vector<std::string> members = {"ok", "exit_code", "stdout", "stderr", "truncated", "timed_out"};
  std::vector<std::string> keys;
  for (const auto& [key, value] : clean.items()) keys.push_back(key);
  EXPECT_EQ(keys, members);
  // The long form proves that the text was dropped: with `--porcelain` a clean tree prints
  // nothing.
  EXPECT_NE(clean["stdout"].get<std::string>().find("nothing to commit"), std::string::npos) << clean.dump();

  builtin_rig::put(dir_ / "a.txt", "two\n");
  auto status = run(Json{{"subcommand", "status"}, {"args", Json::array({"--porcelain"})}});
  // The blank in the first column means the index still matches the commit; the M in the second
  // marks the edit in the working tree.
  EXPECT_EQ(status["stdout"], " M a.txt\n");
  auto diff = run(Json{{"subcommand", "diff"}});
  EXPECT_EQ(diff["ok"], true);
  EXPECT_NE(diff["stdout"].get<std::string>().find("+two"), std::string::npos);
  // A failing git is still a successful tool output; the object tells the outcome.
  auto signalled = run(Json{{"subcommand", "diff"}, {"args", Json::array({"--exit-code"})}});
  // The edit of a.txt is still uncommitted, so `--exit-code` makes git exit with 1, and `ok`
  // follows the exit code.
  EXPECT_EQ(signalled["ok"], false);
  EXPECT_EQ(signalled["exit_code"], 1);
  auto unknown = run(Json{{"subcommand", "log"}, {"args", Json::array({"--no-such-option"})}});
  // 128 is git's exit code for a fatal error, distinct from the 1 that reports differences.
  EXPECT_EQ(unknown["exit_code"], 128);
  EXPECT_FALSE(unknown["stderr"].get<std::string>().empty());

  // A call after its turn was cancelled ends in the killed form.
  auto ctx = context();
  // The token is fired before the call starts, so the outcome does not depend on timing.
  ctx.cancel.emplace();
  ctx.cancel->cancel();
  auto killed = invoke(tool_, Json{{"subcommand", "status"}}, ctx);
  // `killed.ok` speaks for the tool call and stays true; the ended process has no exit code to
  // report, hence null.
  EXPECT_TRUE(killed.ok);
  EXPECT_EQ(killed.value["cancelled"], true) << killed.value.dump();
  EXPECT_EQ(killed.value["exit_code"], nullptr);
  EXPECT_EQ(killed.value["note"], "用户中断，已终止命令");
}

TEST_F(GitTool, TimeoutIsReadAsAPlainWholeNumber) {
  // A stand-in git first on PATH that takes a moment.
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  // Echoing the arguments turns stdout into a record of the exact command line, and the 0.3 second
  // sleep is far longer than the shortest time-out tried below.
  write_script(bin / "git", "sleep 0.3\necho \"$@\"\n");
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  // Zero is raised to 1 ms, as the note shows, and does not mean "no limit".
  auto tiny = run(Json{{"subcommand", "status"}, {"timeout_ms", 0}});
  EXPECT_EQ(tiny["timed_out"], true) << tiny.dump();
  EXPECT_EQ(tiny["note"], "超时（1ms）已终止");
  // Above the range, negative, fractional and text: each must leave enough time for the sleeping
  // script. In particular -1 is not raised to 1 ms as 0 is, or the script would be cut off.
  for (const Json& value : {Json(500000), Json(-1), Json(2.5), Json("5000")}) {
    auto out = run(Json{{"subcommand", "status"}, {"timeout_ms", value}});
    EXPECT_EQ(out["exit_code"], 0) << value.dump() << " " << out.dump();
    // The fixed options stand before `status` because git accepts them only ahead of the
    // subcommand. `credential.helper=` has an empty value, which clears git's list of helpers. The
    // git directory and work tree are named outright, so git does not search for them.
    EXPECT_EQ(out["stdout"],
              "-c core.hooksPath=/dev/null -c core.fsmonitor=false -c protocol.ext.allow=never "
              "-c submodule.recurse=false -c maintenance.auto=false -c gc.auto=0 -c gc.autoDetach=false "
              "-c credential.helper= --git-dir=" +
                  (dir_.path() / ".git").string() + " --work-tree=" + dir_.path().string() + " status\n");
  }
}

// The listings of the repository's settings take their share of the call's time-out: a listing
// that takes most of it leaves the call too little to finish, and the call ends timed out with the
// note naming the one time-out.
TEST_F(GitTool, TheSettingsListingsAndTheCallShareOneTimeout) {
  const fs::path bin = home_ / "bin";
  fs::create_directories(bin);
  // Either sleep of 1.2 s fits into 2000 ms alone. Together they need 2.4 s: after the listing at
  // most 800 ms remain for `status`, so only a shared limit gives a time-out. `exec` puts `sleep`
  // in the shell's place, so ending that process leaves no sleeping child.
  write_script(bin / "git",
               "for a in \"$@\"; do [ \"$a\" = config ] && exec sleep 1.2; done\n"
               "for a in \"$@\"; do [ \"$a\" = status ] && exec sleep 1.2; done\n");
  env_.set("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto out = run(Json{{"subcommand", "status"}, {"timeout_ms", 2000}});
  EXPECT_EQ(out["timed_out"], true) << out.dump();
  EXPECT_EQ(out["note"], "超时（2000ms）已终止");
}

// Programs that the repository configures leave a marker file when they run; no call through the
// tool runs one, while a filter of the user's own configuration still runs.
TEST_F(GitTool, RunsNoProgramTheRepositoryConfigures) {
  const fs::path marks = home_ / "marks";
  const fs::path scripts = home_ / "scripts";
  fs::create_directories(marks);
  fs::create_directories(scripts);
  // The path is quoted for the shell, so a blank in the temporary folder's name does no harm.
  const auto mark = [&](const std::string& name) { return "touch '" + (marks / name).string() + "'\n"; };
  write_script(scripts / "fsmonitor", mark("fsmonitor"));
  write_script(scripts / "external", mark("diff.external"));
  // A textconv program receives a file name as its first argument, while the clean and smudge
  // filters below read standard input and must pass it on with `cat`, or git would take the
  // content as empty.
  write_script(scripts / "textconv", mark("textconv") + "cat \"$1\"\n");
  write_script(scripts / "clean", mark("clean") + "cat\n");
  write_script(scripts / "smudge", mark("smudge") + "cat\n");
  write_script(scripts / "odd", mark("odd-filter") + "cat\n");
  write_script(scripts / "ssh", mark("ssh") + "exit 1\n");
  // The user's own filter writes nowhere but into what it hands git: git's processes may write
  // only in the workspace.
  write_script(scripts / "global", "echo mine\ncat\n");
  write_script(scripts / "uploadpack", mark("uploadpack") + "exit 1\n");
  // The old content is read and written back with the new section, so the settings already there
  // survive.
  builtin_rig::put(home_ / ".gitconfig",
                   builtin_rig::slurp(home_ / ".gitconfig") +
                       "[filter \"mine\"]\n\tsmudge = " + (scripts / "global").string() + "\n");

  ASSERT_TRUE(git("init -q"));
  // The second filter's name holds an equals sign. A `-c` option is split at its first one, so
  // `filter.odd=name.clean=` would set a different key; this filter checks that the tool can
  // switch off such a name as well.
  builtin_rig::put(dir_ / ".gitattributes",
                   "*.txt filter=evil diff=tc\n*.dat filter=odd=name\n*.g filter=mine\n");
  builtin_rig::put(dir_ / "a.txt", "one\n");
  builtin_rig::put(dir_ / "b.dat", "data\n");
  builtin_rig::put(dir_ / "c.g", "mine\n");
  ASSERT_TRUE(git("add -A") && git("commit -q -m first"));
  // The repository's own settings, made after the first commit.
  const std::string repo_config = "[core]\n\tfsmonitor = " + (scripts / "fsmonitor").string() +
                                  "\n\tsshCommand = " + (scripts / "ssh").string() +
                                  "\n[diff]\n\texternal = " + (scripts / "external").string() +
                                  "\n[diff \"tc\"]\n\ttextconv = " + (scripts / "textconv").string() +
                                  "\n[filter \"evil\"]\n\tclean = " + (scripts / "clean").string() +
                                  "\n\tsmudge = " + (scripts / "smudge").string() +
                                  "\n[filter \"odd=name\"]\n\tclean = " + (scripts / "odd").string() +
                                  "\n\tsmudge = " + (scripts / "odd").string() +
                                  "\n[remote \"origin\"]\n\turl = ssh://git.example.invalid/r.git" +
                                  "\n[protocol \"ext\"]\n\tallow = always" +
                                  "\n[remote \"ext\"]\n\turl = ext::sh -c " +
                                  (scripts / "external").string() + "\n";
  // Appended only now because the `add` above would otherwise have run the clean filters while
  // building the fixture.
  builtin_rig::put(dir_ / ".git/config", builtin_rig::slurp(dir_ / ".git/config") + repo_config);
  write_script(dir_ / ".git/hooks/pre-commit", mark("pre-commit"));
  // Both edits keep the file's length, 4 bytes for a.txt and 5 for b.dat. With another length git
  // would know of the change without reading the content, and `status` would not need the clean
  // filter.
  builtin_rig::put(dir_ / "a.txt", "two\n");
  builtin_rig::put(dir_ / "b.dat", "more\n");
  // The fixture itself works: git run plainly runs the programs.
  ASSERT_TRUE(git("status"));
  // `status` reaches just these two kinds of program: it asks the fsmonitor and cleans the content
  // it compares. It neither prints a diff nor writes files.
  ASSERT_TRUE(fs::exists(marks / "fsmonitor"));
  ASSERT_TRUE(fs::exists(marks / "clean"));
  // Clears the markers plain git left, which would otherwise be blamed on the tool. The folder is
  // made again because listing a missing one throws.
  fs::remove_all(marks);
  fs::create_directories(marks);

  // Gives checkout, restore and stash something to rewrite. On unchanged files they would write
  // nothing and never need the smudge filter.
  const auto modify = [&] {
    builtin_rig::put(dir_ / "a.txt", "changed\n");
    builtin_rig::put(dir_ / "b.dat", "changed\n");
  };
  struct Step {
    std::string subcommand;
    std::vector<std::string> args;
  };
  // The steps share one repository and their order matters: `add` stages the edits that `commit`
  // needs to succeed, and the commit stores "two\n", the content the later steps return to.
  const std::vector<Step> steps = {
      {"status", {}},
      {"diff", {"HEAD"}},
      {"log", {"-p"}},
      {"show", {}},
      {"show", {"HEAD:a.txt"}},
      {"blame", {"a.txt"}},
      {"add", {"a.txt", "b.dat"}},
      {"commit", {"-q", "-m", "second"}},
      {"checkout", {"--", "a.txt", "b.dat"}},
      {"restore", {"a.txt", "b.dat"}},
      {"stash", {}},
  };
  for (const auto& step : steps) {
    if (step.subcommand == "checkout" || step.subcommand == "restore" || step.subcommand == "stash") modify();
    auto out = run(Json{{"subcommand", step.subcommand}, {"args", step.args}});
    EXPECT_EQ(out["exit_code"], 0) << step.subcommand << " " << out.dump();
    // Collects the names so that a failure says which program ran.
    std::vector<std::string> ran;
    for (const auto& entry : fs::directory_iterator(marks)) ran.push_back(entry.path().filename().string());
    EXPECT_TRUE(ran.empty()) << step.subcommand << " ran " << ::testing::PrintToString(ran);
  }
  EXPECT_EQ(builtin_rig::slurp(dir_ / "a.txt"), "two\n");  // the stash took the change away

  // A remote call is refused for the repository's own ssh program and its allowance of "ext::"
  // addresses (settings that only the user's own may hold), and neither runs; a remote with an
  // upload-pack program of the repository's own is refused by its own rule.
  auto remote = invoke(
      tool_,
      Json{{"subcommand", "remote"}, {"args", Json::array({"show", "origin"})}, {"timeout_ms", 20000}});
  // git lists section and variable names in lower case, so `sshCommand` appears as
  // `core.sshcommand`. Reading the error with an empty default turns a missing one into a failed
  // check that prints the output.
  EXPECT_NE(remote.value.value("error", "").find("core.sshcommand"), std::string::npos)
      << remote.value.dump();
  EXPECT_FALSE(fs::exists(marks / "ssh"));
  auto ext = invoke(
      tool_, Json{{"subcommand", "remote"}, {"args", Json::array({"show", "ext"})}, {"timeout_ms", 20000}});
  // The ssh and ext settings are both in the config during both calls, so each check looks for its
  // own key within the error.
  EXPECT_NE(ext.value.value("error", "").find("protocol.ext.allow"), std::string::npos) << ext.value.dump();
  // The `ext::` address runs the script `external`, whose marker is named diff.external, so that
  // name stands for the remote's command here.
  EXPECT_FALSE(fs::exists(marks / "diff.external"));
  // Added after the two checks above so that they do not meet this rule. The exact message
  // expected below shows that the upload-pack rule answers although the ssh and ext settings are
  // still present.
  builtin_rig::put(dir_ / ".git/config", builtin_rig::slurp(dir_ / ".git/config") +
                                             "[remote \"here\"]\n\turl = " + dir_.path().string() +
                                             "\n\tuploadpack = " + (scripts / "uploadpack").string() + "\n");
  auto here = invoke(tool_, Json{{"subcommand", "remote"}, {"args", Json::array({"show", "here"})}});
  EXPECT_EQ(here.value["error"],
            "git: 仓库为远端配置了自己的 upload-pack/receive-pack 程序，已拒绝执行 remote")
      << here.value.dump();
  EXPECT_FALSE(fs::exists(marks / "uploadpack"));

  // The user's own filter still runs.
  builtin_rig::put(dir_ / "c.g", "edited\n");
  auto checkout = run(Json{{"subcommand", "checkout"}, {"args", Json::array({"--", "c.g"})}});
  EXPECT_EQ(checkout["exit_code"], 0) << checkout.dump();
  EXPECT_TRUE(builtin_rig::slurp(dir_ / "c.g").starts_with("mine\n")) << builtin_rig::slurp(dir_ / "c.g");
}

// A repository of the test's own that configures one program; the program leaves a marker file
// when it runs. Plain git runs it (the fixture works); the call through the tool does not.
TEST_F(GitTool, ProgramsOfSubmodulesMergeDriversAndProxiesDoNotRun) {
  const fs::path marks = home_ / "marks";
  fs::create_directories(marks);
  // Binds the marker folder for the rows below. The qualified name is needed because inside the
  // initializer a plain `program` would mean this lambda.
  const auto program = [&](const std::string& name, const std::string& tail) {
    return GitTool::program(marks, name, tail);
  };
  // A port on loopback that nothing listens on: connections to it are refused.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  // Zeroed, so the port is 0 and `bind` lets the system pick a free one; `getsockname` then writes
  // the chosen port back into `address`.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string closed_port = std::to_string(ntohs(address.sin_port));
  // Makes git look at a file's content again: same bytes, another time stamp.
  std::int64_t stamp = 0;
  // The counter is captured by reference, so the first touch sets 1001 hours ago and the next
  // 1002. No two touches give nearly the same time, and git cannot rely on what its index
  // recorded.
  const auto touch = [&stamp](const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(1000 + ++stamp));
  };

  // The lambdas refer to `touch`, `program` and `closed_port` by reference, so these must outlive
  // the run of the table at the end of the test.
  const std::vector<Repository> repositories = {
      {"a submodule's own clean filter",
       [&] {
         const fs::path origin = home_ / "origin";
         fs::create_directories(origin);
         builtin_rig::put(origin / "a.txt", "one\n");
         builtin_rig::put(origin / ".gitattributes", "*.txt filter=evil\n");
         const std::string in_origin = "cd '" + origin.string() + "' && ";
         ASSERT_EQ(std::system((in_origin + "git init -q && git add -A && git commit -q -m o").c_str()), 0);
         ASSERT_TRUE(git("init -q"));
         // git refuses to clone a submodule from a local path by default; the option allows it for
         // this one command.
         ASSERT_TRUE(git("-c protocol.file.allow=always submodule add -q '" + origin.string() + "' sub"));
         ASSERT_TRUE(git("commit -q -m with-sub"));
         // Set through `-C sub`, so the filter stands in the submodule's own settings and a look
         // at the superproject's config alone would not find it.
         ASSERT_TRUE(git("-C sub config filter.evil.clean '" + program("clean", "cat\n") + "'"));
       },
       "status",
       [&] { touch(dir_ / "sub" / "a.txt"); },
       {Json{{"subcommand", "status"}},
        Json{{"subcommand", "status"}, {"args", Json::array({"--ignore-submodules=none"})}},
        Json{{"subcommand", "diff"}, {"args", Json::array({"--ignore-submodules=none"})}},
        Json{{"subcommand", "add"}, {"args", Json::array({"-A"})}}},
       [] {}},
      {"a merge driver, on stash pop",
       [&] {
         ASSERT_TRUE(git("init -q"));
         builtin_rig::put(dir_ / ".gitattributes", "*.txt merge=evil\n");
         builtin_rig::put(dir_ / "f.txt", "a\nb\nc\n");
         ASSERT_TRUE(git("add -A") && git("commit -q -m one"));
         // This driver reports success without touching `%A`, the current side. Had it run, f.txt
         // would stay "A\nb\nc\n", which the content check below tells apart from a real merge.
         ASSERT_TRUE(git("config merge.evil.driver '" + program("driver", "exit 0\n") + " %A %O %B'"));
         // From the base a, b, c the stash changes the third line and the later commit the first.
         // Both sides then differ from the base, so applying the stash needs a content merge, and
         // the unchanged b between them lets it end without a conflict: A, b, C.
         builtin_rig::put(dir_ / "f.txt", "a\nb\nC\n");
         ASSERT_TRUE(git("stash -q"));
         builtin_rig::put(dir_ / "f.txt", "A\nb\nc\n");
         ASSERT_TRUE(git("commit -q -a -m two"));
       },
       "stash apply",
       [&] { ASSERT_TRUE(git("checkout -q -- f.txt")); },
       {Json{{"subcommand", "stash"}, {"args", Json::array({"pop"})}}},
       // git's own three-way merge took both changes.
       [&] { EXPECT_EQ(builtin_rig::slurp(dir_ / "f.txt"), "A\nb\nC\n"); }},
      {"a git:// proxy, on remote show",
       [&] {
         ASSERT_TRUE(git("init -q"));
         // Even a direct connection ends at once, since the port refuses it, so nothing here waits
         // on a network.
         ASSERT_TRUE(git("remote add o git://127.0.0.1:" + closed_port + "/r.git"));
         ASSERT_TRUE(git("config core.gitProxy '" + program("proxy", "exit 1\n") + "'"));
       },
       "remote show o",
       [] {},
       {Json{{"subcommand", "remote"}, {"args", Json::array({"show", "o"})}}},
       [] {},
       "core.gitproxy"},
  };
  expect_no_program_runs(repositories, marks);
  ::close(held);
}

// The approval of a write shows every argument of the call, not only the subcommand.
TEST_F(GitTool, ApprovalShowsTheWholeArgumentList) {
  // The expected text repeats this object in compact form with `subcommand` ahead of `args`, so
  // the order of the members counts.
  const Json args = {{"subcommand", "stash"}, {"args", Json::array({"pop", "--index", "stash@{0}"})}};
  EXPECT_EQ(
      approval_reasons(through_tool_step("git", args)),
      std::vector<std::string>{
          R"(工具「git」的「stash」为写操作，需要人工审批，参数：{"subcommand":"stash","args":["pop","--index","stash@{0}"]})"});
}

TEST_F(GitTool, WriteSubcommandsAskTheGuard) {
  EXPECT_TRUE(workspace_guard(tool_, Json{{"subcommand", "status"}}).is_allow());
  // Asked directly, the guard gives the reason without the argument list that the approval in the
  // test above carries.
  EXPECT_EQ(workspace_guard(tool_, Json{{"subcommand", "commit"}}).reason(),
            "工具「git」的「commit」为写操作，需要人工审批");
}

// Settings that the listing cannot show faithfully, or not all of, stop the call before git runs.
TEST_F(GitTool, RefusesARepositoryWhoseSettingsCannotAllBeUndone) {
  const fs::path marks = home_ / "marks";
  fs::create_directories(marks);
  write_script(home_ / "clean", "touch '" + (marks / "clean").string() + "'\ncat\n");
  ASSERT_TRUE(git("init -q"));
  builtin_rig::put(dir_ / "a.txt", "one\n");
  // Committed before any attributes or filter exist, so building the fixture leaves no marker.
  ASSERT_TRUE(git("add a.txt") && git("commit -q -m first"));
  builtin_rig::put(dir_ / "a.txt", "two\n");
  // Both cases start from this saved text, so the first one's filter is not still present in the
  // second.
  const std::string base = builtin_rig::slurp(dir_ / ".git/config");
  // Only the body of a section; each case puts its own `[filter ...]` header in front.
  const std::string filter = "\tclean = " + (home_ / "clean").string() + "\n";

  // A filter name that is not UTF-8.
  builtin_rig::put(dir_ / ".gitattributes", "*.txt filter=\xff\n");
  // The byte 0xff never occurs in UTF-8. The attribute and the section use the same byte, so to
  // git the filter is real and applies to a.txt, although its name cannot be shown as text.
  builtin_rig::put(dir_ / ".git/config", base + "[filter \"\xff\"]\n" + filter);
  EXPECT_EQ(error_of(tool_, Json{{"subcommand", "status"}}),
            "git: 仓库配置中有无法解读的过滤器或程序设置，已拒绝执行");

  // More entries than the listing keeps, the real one last.
  std::string padding;
  // The loop ends at 4410 sections and 140010 bytes. The number in each name keeps the filters
  // distinct, so none replaces another.
  for (int i = 0; padding.size() < 140000; ++i)
    padding += "[filter \"pad" + std::to_string(i) + "\"]\n\tclean = cat\n";
  builtin_rig::put(dir_ / ".gitattributes", "*.txt filter=evil\n");
  // Standing last, the real filter is the one a listing cut short would miss, which is why too
  // many entries must mean refusal and not a partial undo.
  builtin_rig::put(dir_ / ".git/config", base + padding + "[filter \"evil\"]\n" + filter);
  EXPECT_EQ(error_of(tool_, Json{{"subcommand", "diff"}}),
            "git: 仓库配置中的过滤器与程序设置过多，无法逐一停用，已拒绝执行");
  EXPECT_TRUE(fs::is_empty(marks));
}

TEST(GitConfigListing, ParsesAndUndoesTheRepositorysPrograms) {
  using Entry = agent::GitConfigEntry;
  using namespace std::string_literals;
  // The `s` suffix takes the length from the literal and so keeps the zero byte; a plain C string
  // would end there.
  const std::string g = "file:/home/u/.gitconfig\0"s;
  const std::string l = "file:.git/config\0"s;
  // A record is scope, zero byte, origin, zero byte, then key, newline and value up to the next
  // zero byte. `gpg.program` has no newline, being a key without a value, and the final
  // "truncated" lacks its closing zero byte.
  const std::string listing =
      "global\0"s + g + "credential.helper\nstore\0"s + "local\0"s + l + "credential.helper\n!evil\0"s +
      "global\0"s + g + "core.sshcommand\nssh -4\0"s + "local\0"s + l + "core.sshcommand\nevil\0"s +
      "worktree\0"s + l + "gpg.ssh.program\nevil\0"s + "local\0"s + l + "filter.a b.clean\nx\0"s +
      "local\0"s + l + "filter.a b.smudge\ny\0"s + "global\0"s + g + "filter.lfs.clean\nlfs\0"s + "local\0"s +
      l + "gpg.program\0"s + "local\0"s + l + "truncated"s;
  const auto entries = agent::parse_git_config_listing(listing);
  // Ten records begin but nine count, since the unfinished last one is dropped. A wrong size stops
  // the test before the indexing below.
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries[0].scope, "global");
  EXPECT_EQ(entries[0].key, "credential.helper");
  EXPECT_EQ(entries[0].value, "store");
  EXPECT_EQ(entries[0].origin, "file:/home/u/.gitconfig");
  EXPECT_EQ(entries[1].origin, "file:.git/config");
  // The newline ends the key, so a blank inside the filter's name stays part of it.
  EXPECT_EQ(entries[5].key, "filter.a b.clean");
  EXPECT_EQ(entries[8].key, "gpg.program");
  EXPECT_EQ(entries[8].value, "");

  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Only keys set at local or worktree scope are answered, in order of appearance. The helper list
  // is emptied and the user's "store" added again; `core.sshcommand` returns to the user's value;
  // the gpg keys have none and get git's defaults. Filter "a b" has `process` cleared although it
  // was never listed, and the user's lfs filter is left alone.
  EXPECT_EQ(agent::git_repository_overrides(entries), (Pairs{{"credential.helper", ""},
                                                             {"credential.helper", "store"},
                                                             {"core.sshcommand", "ssh -4"},
                                                             {"gpg.ssh.program", "ssh-keygen"},
                                                             {"filter.a b.clean", ""},
                                                             {"filter.a b.smudge", ""},
                                                             {"filter.a b.process", ""},
                                                             {"gpg.program", "gpg"}}));
  // Without a value from the user, the override falls back to plain `ssh`.
  EXPECT_EQ(agent::git_repository_overrides({Entry{"local", "core.sshcommand", "evil"}}),
            (Pairs{{"core.sshcommand", "ssh"}}));
  EXPECT_TRUE(agent::git_repository_overrides({Entry{"global", "filter.lfs.smudge", "lfs"}}).empty());
}

TEST(GitConfigListing, UndoesMergeDriversDiffProgramsAndTheProxy) {
  using Entry = agent::GitConfigEntry;
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Each row pairs a listing with the overrides expected from it. A merge driver goes back to the
  // user's own value if there is one, else to the built-in constant. A textconv becomes `cat`,
  // which passes content through, and a diff command becomes `false`. `core.gitproxy` is emptied
  // even though the user set "mine". The last row holds global entries alone and needs no
  // override.
  const struct {
    std::vector<Entry> entries;
    Pairs overrides;
  } cases[] = {
      {{{"local", "merge.evil.driver", "x %A"}}, {{"merge.evil.driver", agent::kGitBuiltinMergeDriver}}},
      {{{"global", "merge.evil.driver", "mine %A"}, {"local", "merge.evil.driver", "x"}},
       {{"merge.evil.driver", "mine %A"}}},
      {{{"worktree", "diff.tc.textconv", "x"}}, {{"diff.tc.textconv", "cat"}}},
      {{{"local", "diff.tc.command", "x"}}, {{"diff.tc.command", "false"}}},
      {{{"global", "core.gitproxy", "mine"}, {"local", "core.gitproxy", "x for example.org"}},
       {{"core.gitproxy", ""}}},
      {{{"global", "merge.lfs.driver", "lfs"}, {"global", "core.gitproxy", "mine"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agent::git_repository_overrides(c.entries), c.overrides);
}

}  // namespace git_tool_test
