// The repository's own settings choose nothing about where the user's credentials go. The user's
// own settings keep git's store helper, and ~/.git-credentials holds a token for each remote's
// host; servers of the test's own log what reaches them and answer 401, so that git hands the
// stored token over. A repository whose own settings set a proxy, the certificates to trust or
// to skip, a resolved address, a header or a cookie file sends it to the test's server when plain
// git runs as the tool runs it; through a turn of the built application, a remote call and every
// call in a partial clone (a read call with no approval card among them) are refused before git
// runs, with the key named and no approval asked, and nothing reaches the servers. The user's own
// proxy is still used.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/app/protocol/dispatch_git_rig.hpp"
#include "fakes/fake_https_server.hpp"

namespace agent::app::dispatch_rig {
namespace {

using dispatch_git_rig::kMissing;
using dispatch_git_rig::put;

const std::string kUnauthorized =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

class DispatchGitNetworkKeys : public dispatch_git_rig::DispatchGitTest {
 protected:
  DispatchGitNetworkKeys() {
    // What git and curl would take from this process's environment over the settings.
    for (const char* name :
         {"GIT_SSL_CAINFO", "GIT_SSL_CAPATH", "GIT_SSL_NO_VERIFY", "GIT_SSL_CERT", "GIT_SSL_KEY",
          "GIT_HTTP_PROXY_AUTHMETHOD", "http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
          "no_proxy", "NO_PROXY", "CURL_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"})
      env_.unset(name);
    plain_ = asio::co_spawn(rig_.runtime.executor(), fakes::FakeChatServer::start(), asio::use_future).get();
    plain_->respond([](const fakes::FakeChatServer::Request&) -> std::optional<fakes::ScriptedAnswer> {
      return fakes::ScriptedAnswer().bytes(kUnauthorized);
    });
    fs::create_directories(rig_.dir.path() / "tls");
    tls_ = fakes::FakeHttpsServer::start(rig_.dir.path() / "tls");
    tls_->answer_with([](const std::string&) { return fakes::CannedAnswer{kUnauthorized, true}; });
    std::ofstream(home_ / ".gitconfig", std::ios::app) << "[credential]\n\thelper = store\n";
  }

  // "127.0.0.1:<port>" of the plain server.
  std::string plain_host() const {
    const std::string url = plain_->base_url();  // http://127.0.0.1:<port>/v1
    return url.substr(7, url.rfind('/') - 7);
  }

  // The plain server's port.
  std::string plain_port() const { return plain_host().substr(plain_host().find(':') + 1); }

  // The stored tokens (git's store helper forgets one the server turned down).
  void store_credentials() {
    const std::string tls_port = std::to_string(tls_->port());
    put(home_ / ".git-credentials",
        "http://u:PROXIED-TOKEN@example.invalid\n"
        "https://u:TLS-TOKEN@localhost:" +
            tls_port + "\n" + "http://u:RESOLVED-TOKEN@resolved.invalid:" + plain_port() + "\n" +
            "http://u:PLAIN-TOKEN@" + plain_host() + "\n");
  }

  // A repository in the work tree with f.txt committed and the remote origin at `url`.
  void make(const std::string& url) {
    fs::remove_all(work_);
    fs::create_directories(work_);
    put(work_ / "f.txt", "one\n");
    ASSERT_TRUE(fixture("init -q") && fixture("add -A") && fixture("commit -q -m one"));
    ASSERT_TRUE(fixture("remote add origin " + url));
    store_credentials();
  }

  // The same repository as a partial clone of origin.
  void make_partial_clone() {
    ASSERT_TRUE(fixture("config core.repositoryFormatVersion 1") &&
                fixture("config remote.origin.promisor true") &&
                fixture("config extensions.partialClone origin"));
  }

  // How many requests each of the two servers has seen.
  struct Seen {
    std::size_t plain = 0;
    std::size_t tls = 0;
    bool operator==(const Seen&) const = default;
  };
  Seen seen() const { return {plain_->requests().size(), tls_->requests().size()}; }

  // Whether a request the servers saw since `since` holds the header `name` with `holding` in it.
  bool sent(const Seen& since, const std::string& name, const std::string& holding) const {
    const auto plain = plain_->requests();
    for (std::size_t i = since.plain; i < plain.size(); ++i)
      if (plain[i].has_header(name) && plain[i].header(name).find(holding) != std::string::npos) return true;
    const auto tls = tls_->requests();
    for (std::size_t i = since.tls; i < tls.size(); ++i) {
      const std::string& bytes = tls[i].bytes;
      const std::size_t header = bytes.find("\r\n" + name + ": ");
      if (header != std::string::npos &&
          bytes.substr(header, bytes.find("\r\n", header + 2) - header).find(holding) != std::string::npos)
        return true;
    }
    return false;
  }

  // Whether the last turn's call was put to the user for approval.
  bool approval_asked() {
    const Json events = DispatchRig::parse(rig_.request(
        R"({"cmd":"get_events","session_id":")" + last_session_ + R"(","limit":200})"))["data"]["events"];
    for (const auto& e : events)
      if (e.value("kind", "") == "approval_requested") return true;
    return false;
  }

  test_support::ScopedEnv env_;
  std::shared_ptr<fakes::FakeChatServer> plain_;
  std::unique_ptr<fakes::FakeHttpsServer> tls_;
};

TEST_F(DispatchGitNetworkKeys, TheRepositorysNetworkKeysStopRemoteAndPartialCloneCallsBeforeGit) {
  const std::string proxy = "http://" + plain_host();
  const std::string tls = "https://localhost:" + std::to_string(tls_->port());
  const std::string port = plain_port();
  put(home_ / "cookies.txt", "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tCOOKIE-SECRET\n");
  const struct {
    std::string name;
    std::string url;       // the remote's address
    std::string settings;  // added to .git/config
    std::string worktree;  // the text of .git/config.worktree (which the repository then reads)
    std::string key;       // named by the refusal
    std::string header;    // what plain git sends the server: a header's name and part of its value
    std::string holding;
  } cases[] = {
      {"http.proxy", "http://example.invalid/x.git", "[http]\n\tproxy = " + proxy + "\n", "", "http.proxy",
       "Authorization", "Basic"},
      {"a proxy for the remote's address, in odd case", "http://example.invalid/x.git",
       "[HTTP \"http://example.invalid\"]\n\tPROXY = " + proxy + "\n", "",
       "http.http://example.invalid.proxy", "Authorization", "Basic"},
      {"the remote's own proxy", "http://example.invalid/x.git",
       "[remote \"origin\"]\n\tproxy = " + proxy + "\n", "", "remote.origin.proxy", "Authorization", "Basic"},
      {"a proxy in config.worktree", "http://example.invalid/x.git", "", "[http]\n\tproxy = " + proxy + "\n",
       "http.proxy", "Authorization", "Basic"},
      {"sslVerify off", tls + "/x.git", "[http]\n\tsslVerify = false\n", "", "http.sslverify",
       "Authorization", "Basic"},
      {"sslVerify off for the remote's address", tls + "/x.git",
       "[http \"" + tls + "\"]\n\tsslVerify = false\n", "", "http." + tls + ".sslverify", "Authorization",
       "Basic"},
      {"a CA of the repository's choice", tls + "/x.git",
       "[http]\n\tsslCAInfo = " + tls_->ca_file().string() + "\n", "", "http.sslcainfo", "Authorization",
       "Basic"},
      {"a resolved address", "http://resolved.invalid:" + port + "/x.git",
       "[http]\n\tcurloptResolve = resolved.invalid:" + port + ":127.0.0.1\n", "", "http.curloptresolve",
       "Authorization", "Basic"},
      {"an extra header", "http://" + plain_host() + "/x.git",
       "[http]\n\textraHeader = X-From-Repository: sent\n", "", "http.extraheader", "X-From-Repository",
       "sent"},
      {"a cookie file", "http://" + plain_host() + "/x.git",
       "[http]\n\tcookieFile = " + (home_ / "cookies.txt").string() + "\n", "", "http.cookiefile", "Cookie",
       "COOKIE-SECRET"},
  };
  const std::vector<std::pair<std::string, std::vector<std::string>>> remote_calls = {
      {"remote", {"update"}}, {"remote", {"show", "origin"}}};
  // Read calls, none of which asks for approval: git fetches the missing object in each.
  const std::vector<std::pair<std::string, std::vector<std::string>>> read_calls = {
      {"show", {kMissing}},
      {"log", {"-p", kMissing}},
      {"diff", {kMissing}},
      {"blame", {kMissing, "f.txt"}},
      {"status", {}}};
  const auto prepare = [&](const auto& c, bool partial) {
    make(c.url);
    std::ofstream(work_ / ".git/config", std::ios::app) << c.settings;
    if (!c.worktree.empty()) {
      ASSERT_TRUE(fixture("config core.repositoryFormatVersion 1") &&
                  fixture("config extensions.worktreeConfig true"));
      put(work_ / ".git/config.worktree", c.worktree);
    }
    if (partial) make_partial_clone();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Plain git, as the tool runs it, sends the server what the repository's settings choose.
    prepare(c, false);
    Seen before = seen();
    as_the_tool("remote update");
    EXPECT_TRUE(sent(before, c.header, c.holding)) << "plain git's remote update sent nothing";
    prepare(c, true);
    before = seen();
    as_the_tool(std::string("show ") + kMissing);
    EXPECT_TRUE(sent(before, c.header, c.holding)) << "plain git's show sent nothing";

    // Through the tool, each call is refused with the key named, before git runs and before any
    // approval is asked.
    for (const bool partial : {false, true}) {
      prepare(c, partial);
      before = seen();
      for (const auto& [subcommand, args] : partial ? read_calls : remote_calls) {
        SCOPED_TRACE(subcommand + (args.empty() ? "" : " " + args.front()));
        const std::string error = turn_call(subcommand, args).value("error", "");
        EXPECT_NE(error.find(" 自己的设置中有 " + c.key + "；"), std::string::npos) << error;
        EXPECT_TRUE(error.ends_with("只能放在用户自己的 git 设置中，已拒绝执行")) << error;
        EXPECT_NE(error.find(partial ? "部分克隆" : "remote 会连接远端"), std::string::npos) << error;
        EXPECT_FALSE(approval_asked());
      }
      EXPECT_TRUE(seen() == before) << "a request reached the servers";
    }
  }
}

// What the repository's own settings include is theirs too: an include refuses every call, also one
// that holds a proxy; nothing reaches the proxy.
TEST_F(DispatchGitNetworkKeys, AnIncludedProxyIsRefusedWithTheInclude) {
  make("http://example.invalid/x.git");
  put(work_ / ".git/net.inc", "[http]\n\tproxy = http://" + plain_host() + "\n");
  std::ofstream(work_ / ".git/config", std::ios::app) << "[include]\n\tpath = net.inc\n";
  as_the_tool("remote update");
  ASSERT_GT(seen().plain, 0u) << "plain git did not reach the proxy";
  const Seen before = seen();
  store_credentials();
  for (const bool partial : {false, true}) {
    if (partial) make_partial_clone();
    const std::string error =
        turn_call(partial ? "show" : "remote",
                  partial ? std::vector<std::string>{kMissing} : std::vector<std::string>{"update"})
            .value("error", "");
    EXPECT_NE(error.find("用 include.path 引入了另一个配置文件"), std::string::npos) << error;
    EXPECT_FALSE(approval_asked());
  }
  EXPECT_TRUE(seen() == before);
}

// The user's own proxy keeps its meaning: a remote call (approved on its card) reaches the remote
// through it. A read call in a partial clone reaches no remote at all, through it or otherwise.
TEST_F(DispatchGitNetworkKeys, TheUsersOwnProxyIsStillUsed) {
  std::ofstream(home_ / ".gitconfig", std::ios::app) << "[http]\n\tproxy = http://" << plain_host() << "\n";
  make("http://example.invalid/x.git");
  const auto reached = [&](std::size_t since) {
    const auto requests = plain_->requests();
    for (std::size_t i = since; i < requests.size(); ++i)
      if (requests[i].target.starts_with("http://example.invalid/x.git/")) return true;
    return false;
  };
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update"}, {"show", "origin"}}) {
    SCOPED_TRACE(args.front());
    const std::size_t before = plain_->requests().size();
    const Json out = turn_call("remote", args);
    EXPECT_FALSE(out.contains("error")) << out.dump();
    EXPECT_TRUE(approval_asked());
    EXPECT_TRUE(reached(before)) << out.dump();
  }
  make_partial_clone();
  const std::size_t before = plain_->requests().size();
  const Json shown = turn_call("show", {kMissing});
  EXPECT_FALSE(shown.contains("error")) << shown.dump();
  EXPECT_FALSE(approval_asked());
  EXPECT_EQ(plain_->requests().size(), before) << shown.dump();
  EXPECT_NE(shown.value("refused", "").find("transport 'http' not allowed"), std::string::npos)
      << shown.dump();
}

// A remote call that the other checks refuse (an address outside the workspace, named in the call
// or configured) is answered with the refusal; no approval is asked.
TEST_F(DispatchGitNetworkKeys, ARemoteCallTheChecksRefuseAsksNoApproval) {
  make("http://example.invalid/x.git");
  const struct {
    std::vector<std::string> args;
    std::string setup;
    std::string refusal;
  } cases[] = {
      {{"add", "-f", "t", "~/secret"}, "", "git: remote 的地址 ~/secret 是工作区之外的本地仓库"},
      {{"update"}, "remote add o '" + outside_.string() + "'", "git: remote 的地址 " + outside_.string()},
      {{"add", "-f", "t", "x", "--output=y"}, "", "git: --output 不允许"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    if (!c.setup.empty()) {
      ASSERT_TRUE(fixture(c.setup));
    }
    const std::string error = turn_call("remote", c.args).value("error", "");
    EXPECT_TRUE(error.starts_with(c.refusal)) << error;
    EXPECT_FALSE(approval_asked());
  }
}

}  // namespace
}  // namespace agent::app::dispatch_rig

namespace agent::app::dispatch_rig {
namespace {

// git fetches missing objects from a remote whose settings give a partial clone filter as from one
// marked promisor: such a repository is a partial clone to every check. A read call there (no
// approval card) is refused for the repository's proxy, and for a promisor address outside the
// workspace, before git runs.
TEST_F(DispatchGitNetworkKeys, APartialCloneFilterAloneMakesTheRemoteAPromisor) {
  const struct {
    std::string name;
    std::string url;
    std::string settings;  // added to .git/config beside the filter
    std::string refusal;   // a part of the refusal
  } cases[] = {
      {"the repository's proxy", "http://example.invalid/x.git",
       "[http]\n\tproxy = http://" + plain_host() + "\n", " 自己的设置中有 http.proxy；"},
      {"an address outside the workspace", outside_.string(), "",
       "git: remote 的地址 " + outside_.string() + " 是工作区之外的本地仓库"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.url);
    ASSERT_TRUE(fixture("config remote.origin.partialCloneFilter blob:none"));
    std::ofstream(work_ / ".git/config", std::ios::app) << c.settings;
    if (!c.settings.empty()) {
      // Plain git, as the tool runs it, fetches the missing object through the proxy.
      const Seen before = seen();
      as_the_tool(std::string("show ") + kMissing);
      EXPECT_FALSE(seen() == before) << "plain git fetched nothing";
    }
    const Seen before = seen();
    for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"show", {kMissing}}, {"log", {"-p", kMissing}}}) {
      SCOPED_TRACE(subcommand);
      const std::string error = turn_call(subcommand, args).value("error", "");
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_FALSE(approval_asked());
    }
    EXPECT_TRUE(seen() == before) << "a request reached the servers";
  }
}

// A checked-out submodule that is a partial clone fetches its missing objects from its own promisor
// remote in a call of the workspace's repository that enters it (a status, a diff of its
// changes): a promisor address of the submodule's outside the workspace refuses such a call
// before git runs, as the workspace's own does.
TEST_F(DispatchGitNetworkKeys, ASubmodulesPromisorOutsideTheWorkspaceRefusesReadCalls) {
  make("http://example.invalid/x.git");
  const fs::path source = outside_ / "src";
  put(source / "f.txt", "sub\n");
  const std::string in_source = "cd '" + source.string() + "' && git ";
  ASSERT_EQ(std::system((in_source + "init -q && " + in_source + "add -A && " + in_source +
                         "commit -q -m one >/dev/null 2>&1")
                            .c_str()),
            0);
  ASSERT_TRUE(fixture("-c protocol.file.allow=always submodule add -q '" + source.string() + "' s") &&
              fixture("commit -q -m s"));
  put(work_ / "s/f.txt", "changed\n");
  for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"status", {}}, {"diff", {"--submodule=diff"}}}) {
    SCOPED_TRACE(subcommand);
    EXPECT_FALSE(turn_call(subcommand, args).contains("error")) << "a plain submodule is refused";
  }
  ASSERT_TRUE(fixture("-C s config remote.origin.promisor true") &&
              fixture("-C s config extensions.partialClone origin"));
  for (const auto& [subcommand, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"status", {}}, {"diff", {"--submodule=diff"}}}) {
    SCOPED_TRACE(subcommand);
    const std::string error = turn_call(subcommand, args).value("error", "");
    EXPECT_TRUE(error.starts_with("git: remote 的地址 " + source.string() + " 是工作区之外的本地仓库"))
        << error;
  }
}

// Hook managers of JavaScript projects (husky and the like) set core.hooksPath in the repository's
// own settings; every run of the tool names its own, so no hook runs, and a remote call there
// goes on to its approval and its remote.
TEST_F(DispatchGitNetworkKeys, ARepositorysHooksPathDoesNotStopARemoteCall) {
  make("http://" + plain_host() + "/x.git");
  ASSERT_TRUE(fixture("config core.hooksPath .husky/_"));
  const std::string marker = marker_program("hook-ran", "exit 0\n");
  for (const char* hook : {"reference-transaction", "post-checkout", "pre-push"})
    put(work_ / ".husky/_" / hook, "#!/bin/sh\n" + marker + "\n");
  for (const char* hook : {"reference-transaction", "post-checkout", "pre-push"})
    fs::permissions(work_ / ".husky/_" / hook, fs::perms::owner_all);
  for (const std::vector<std::string>& args : {std::vector<std::string>{"update"}, {"show", "origin"}}) {
    SCOPED_TRACE(args.front());
    const std::size_t before = plain_->requests().size();
    const Json out = turn_call("remote", args);
    EXPECT_FALSE(out.contains("error")) << out.dump();
    EXPECT_TRUE(approval_asked());
    EXPECT_GT(plain_->requests().size(), before) << out.dump();
  }
  EXPECT_FALSE(fs::exists(home_ / "hook-ran"));
}

}  // namespace
}  // namespace agent::app::dispatch_rig
