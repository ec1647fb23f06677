// The list of what a repository's own settings may hold in a call that may reach a remote: keys as
// git lists them, and as a hostile repository spells them (any case, a subsection of any text, the
// URL forms of http.*, names that only look like a listed key).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tools/git/git_network_keys.hpp"
#include "git_rig.hpp"

namespace git_network_keys_test {

using agent::GitConfigEntry;
using agent::Json;
namespace fs = std::filesystem;

class GitNetworkKeys : public git_rig::GitTool {};

TEST_F(GitNetworkKeys, OnlyPlainDataOfTheRepositoryIsListed) {
  for (const std::string key :
       {"core.repositoryformatversion", "CORE.RepositoryFormatVersion", "core.bare",
        "extensions.partialclone", "extensions.worktreeconfig", "remote.origin.url", "remote.origin.pushurl",
        "remote.origin.fetch", "remote.origin.tagopt", "remote.origin.promisor",
        "remote.origin.partialclonefilter",
        "remote.a.b.url",  // a remote named "a.b"
        "remote..url",     // a remote with an empty name
        "remotes.all", "branch.main.remote", "branch.main.merge", "branch.Feature/X.rebase", "user.name",
        "user.email", "color.ui", "color.diff.meta", "status.showuntrackedfiles", "core.autocrlf",
        "submodule.sub.url", "init.defaultbranch",
        // Every run names its own hooks folder.
        "core.hookspath"}) {
    EXPECT_TRUE(agent::git_network_plain_key(key)) << key;
  }
  for (const std::string key :
       {// Where git connects, what it trusts, what it sends.
        "http.proxy", "HTTP.Proxy", "http.https://host.proxy", "http.https://host/.proxy",
        "http.http://example.invalid.proxy", "http.proxyauthmethod", "http.proxysslcainfo", "http.sslverify",
        "http.https://host.sslverify", "http.sslcainfo", "http.sslcapath", "http.sslcert", "http.sslkey",
        "http.pinnedpubkey", "http.curloptresolve", "http.extraheader", "http.https://host.extraheader",
        "http.cookiefile", "http.savecookies", "http.emptyauth", "http.version", "http.sslbackend",
        "remote.origin.proxy", "remote.origin.proxyauthmethod", "remote.origin.serveroption",
        // Addresses rewritten, credentials, ssh and the transports.
        "url.file:///x.insteadof", "url.https://evil/.insteadof", "url.https://evil/.pushinsteadof",
        "credential.helper", "credential.https://host.helper", "credential.username",
        "credential.usehttppath", "core.sshcommand", "ssh.variant", "core.gitproxy", "core.askpass",
        "protocol.allow", "protocol.file.allow", "protocol.ext.allow", "transfer.fsckobjects",
        "fetch.negotiationalgorithm", "fetch.recursesubmodules",
        // Programs.
        "remote.origin.uploadpack", "remote.origin.receivepack", "remote.origin.vcs", "gpg.program",
        "gpg.ssh.program", "core.fsmonitor", "core.alternaterefscommand", "filter.lfs.process",
        "diff.external",
        // Includes (refused for every call, listed or not).
        "include.path", "includeif.gitdir:/x.path",
        // Names that only look like a listed key.
        "remote.url", "remote.origin.url.proxy", "user.name.x", "branch.main.mergeoptions", "core.url",
        "urls.x.url", "x.y", "proxy",
        // What git adds tomorrow.
        "http.somethingnew", "remote.origin.somethingnew", "core.somethingnew"}) {
    EXPECT_FALSE(agent::git_network_plain_key(key)) << key;
  }
}

// The refusal names the keys the repository's own files set (not the user's or the command line's),
// each once, a subsection's controls written as escapes, at most twenty of them.
TEST_F(GitNetworkKeys, TheRefusalNamesTheRepositorysOwnKeys) {
  std::vector<GitConfigEntry> entries = {
      {"global", "http.proxy", "http://mine"},
      {"command", "http.sslverify", "false"},
      {"local", "remote.origin.url", "https://host/r.git"},
      {"local", "http.https://host\x1b[2J.proxy", "x"},
      {"worktree", "credential.helper", "store"},
      {"local", "credential.helper", "again"},
  };
  EXPECT_EQ(agent::git_network_keys_refusal("/w/.git", {entries.begin(), entries.begin() + 3},
                                            agent::GitNetworkReason::RemoteSubcommand),
            std::nullopt);
  const auto refusal =
      agent::git_network_keys_refusal("/w/.git", entries, agent::GitNetworkReason::RemoteSubcommand);
  ASSERT_TRUE(refusal);
  EXPECT_TRUE(refusal->starts_with(
      "git: 仓库 /w/.git 自己的设置中有 http.https://host\\x1b[2J.proxy、credential.helper；"
      "remote 会连接远端"))
      << *refusal;
  for (int i = 0; i < 25; ++i) entries.push_back({"local", "core.k" + std::to_string(i), ""});
  const auto many =
      agent::git_network_keys_refusal("/w/.git", entries, agent::GitNetworkReason::PartialClone);
  ASSERT_TRUE(many);
  EXPECT_NE(many->find("core.k17 等 27 项；这是部分克隆的仓库"), std::string::npos) << *many;
  EXPECT_EQ(many->find("core.k18"), std::string::npos) << *many;
}

// A hostile repository's settings as git reads them, each in the repository's own files: a remote
// call names the key (as git lists it) and runs nothing; the plain data of a cloned repository
// passes.
TEST_F(GitNetworkKeys, EachHostileSettingStopsARemoteCall) {
  ASSERT_TRUE(git("init -q") && git("remote add origin http://127.0.0.1:1/r.git"));
  const std::string config = builtin_rig::slurp(dir_ / ".git/config");
  const struct {
    std::string text;      // added to .git/config
    std::string worktree;  // .git/config.worktree
    std::string key;
  } cases[] = {
      {"[HTTP]\n\tPROXY = http://127.0.0.1:1\n", "", "http.proxy"},
      {"[Http \"https://Host\"]\n\tsslVerify\n", "", "http.https://Host.sslverify"},
      {"[HTTP.Example]\n\tsslVerify = 0\n", "", "http.example.sslverify"},  // the old form, lowered whole
      {"[core]\n\trepositoryformatversion = 1\n[extensions]\n\tworktreeConfig\n", "[http]\nproxy = x\n",
       "http.proxy"},
      {"[url \"file:///srv/other\"]\n\tinsteadOf = http://127.0.0.1:1/\n", "",
       "url.file:///srv/other.insteadof"},
      {"[url \"https://other.invalid/\"]\n\tinsteadOf = http://127.0.0.1:1/\n", "",
       "url.https://other.invalid/.insteadof"},
      {"[core]\n\taskPass = /bin/true\n", "", "core.askpass"},
      {"[core]\n\tgitProxy = /bin/true\n", "", "core.gitproxy"},
      {"[credential \"http://127.0.0.1:1\"]\n\thelper = !echo password=x\n", "",
       "credential.http://127.0.0.1:1.helper"},
      {"[http]\n\textraHeader = Authorization: Bearer theirs\n", "", "http.extraheader"},
      {"[http]\n\tcookieFile = /dev/null\n", "", "http.cookiefile"},
      {"[http]\n\temptyAuth = true\n", "", "http.emptyauth"},
      {"[http]\n\tproxyAuthMethod = basic\n", "", "http.proxyauthmethod"},
      {"[gpg]\n\tprogram = /bin/true\n", "", "gpg.program"},
      {"[ssh]\n\tvariant = simple\n", "", "ssh.variant"},
      {"[protocol \"file\"]\n\tallow = always\n", "", "protocol.file.allow"},
      {"[transfer]\n\tbundleURI = true\n", "", "transfer.bundleuri"},
      {"[remote \"origin\"]\n\tvcs = hg\n", "", "remote.origin.vcs"},
      {"[remote \"origin\"]\n\tserverOption = x\n", "", "remote.origin.serveroption"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    builtin_rig::put(dir_ / ".git/config", config + c.text);
    fs::remove(dir_ / ".git/config.worktree");
    if (!c.worktree.empty()) builtin_rig::put(dir_ / ".git/config.worktree", c.worktree);
    const auto out = invoke(tool_, Json{{"subcommand", "remote"}, {"args", Json::array({"update"})}});
    const std::string error = out.value.value("error", "");
    EXPECT_NE(error.find(" 自己的设置中有 " + c.key + "；"), std::string::npos) << out.value.dump();
  }
  // What clone writes, and a push address, a group and the user's identity of the repository's own.
  fs::remove(dir_ / ".git/config.worktree");
  builtin_rig::put(
      dir_ / ".git/config",
      config +
          "[remote \"origin\"]\n\tpushurl = http://127.0.0.1:1/p.git\n\tpromisor = true\n"
          "\tpartialclonefilter = blob:none\n\ttagOpt = --no-tags\n[branch \"main\"]\n\tremote = origin\n"
          "\tmerge = refs/heads/main\n[remotes]\n\tall = origin\n[user]\n\tname = Them\n");
  const auto out = invoke(tool_, Json{{"subcommand", "remote"}, {"args", Json::array({"update", "all"})}});
  EXPECT_TRUE(out.value.contains("exit_code")) << out.value.dump();
}

}  // namespace git_network_keys_test
