// The search connector set up once: with a stand-in npx on PATH, without one, and beside a
// connector of the same name that the user made.
#include <gtest/gtest.h>

#include <cstdlib>

#include "agent/app/market/default_connector.hpp"
#include "agent/app/market/installed_records.hpp"
#include "agent/app/market/market_install_rig.hpp"

namespace agent::app::default_connector_test {
namespace {

using namespace install_rig;

// PATH holds only `dir` while it lives, the old value put back afterwards.
class PathScope {
 public:
  // The old value is copied into a string before setenv, since the pointer from getenv may stop
  // being valid once the variable changes. PATH belongs to the whole process, so the scope affects
  // all code running while it lives.
  explicit PathScope(const std::filesystem::path& dir) {
    if (const char* old = std::getenv("PATH")) old_ = old;
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~PathScope() { ::setenv("PATH", old_.c_str(), 1); }
  // A copy would put the old value back a second time, perhaps in the middle of another scope.
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;

 private:
  std::string old_;
};

std::filesystem::path bin_with_npx(const InstallRig& rig, bool with_npx) {
  const auto bin = rig.dir.path() / "bin";
  std::filesystem::create_directories(bin);
  if (with_npx) {
    write_file(bin / "npx", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / "npx", std::filesystem::perms(0755));
  }
  return bin;
}

TEST(DefaultConnector, InstalledOnceWithTheSixToolsAndTheMarker) {
  InstallRig rig;
  // Declared after the rig, so it is destroyed first and PATH is restored before the folder it
  // names goes away.
  PathScope path(bin_with_npx(rig, true));
  const auto marker = rig.config / "connectors_default.json";
  EXPECT_EQ(seed_default_connectors(*rig.market), DefaultConnectorRun::Installed);
  EXPECT_EQ(read_file(marker), R"({"connectors":{"open-websearch":"seeded"}})");

  const auto entry = rig.hub->user_connector_config("open-websearch");
  ASSERT_TRUE(entry);
  // The source joins the market id and the entry name after "market:", matching the record checked
  // below.
  EXPECT_EQ(entry->source, "market:zel-official:open-websearch");
  // Differs from the "on-request" a connector gets when its configuration names no approval.
  EXPECT_EQ(entry->approval, "never");
  EXPECT_EQ(entry->tools.allow,
            (std::vector<std::string>{"search", "fetchCsdnArticle", "fetchGithubReadme", "fetchJuejinArticle",
                                      "fetchWebContent", "fetchLinuxDoArticle"}));
  EXPECT_TRUE(entry->tools.deny.empty());
  // std::get throws if the transport is of another kind, which fails the test before the command
  // is read.
  const auto& stdio = std::get<mcp::StdioTransport>(entry->transport);
  EXPECT_EQ(stdio.command, "npx");
  EXPECT_EQ(stdio.args, (std::vector<std::string>{"-y", "open-websearch@latest"}));
  EXPECT_EQ(stdio.env.at("MODE"), "stdio");
  const auto records = rig.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].market, "zel-official");
  EXPECT_EQ(records[0].version, "2.2.0");

  // Once the marker is there nothing is looked at, even with the connector gone.
  ASSERT_TRUE(rig.hub->remove_user_connector("open-websearch"));
  // Removing the connector first is what gives this check its force: were presence tested instead
  // of the marker, the connector would come back against the user's wish.
  EXPECT_EQ(seed_default_connectors(*rig.market), DefaultConnectorRun::MarkerPresent);
  EXPECT_FALSE(rig.hub->find_connector_entry("open-websearch"));
}

TEST(DefaultConnector, WithoutNpxNothingIsWrittenAndAHandMadeConnectorIsKept) {
  InstallRig rig;
  PathScope path(bin_with_npx(rig, false));
  const auto marker = rig.config / "connectors_default.json";
  EXPECT_EQ(seed_default_connectors(*rig.market), DefaultConnectorRun::NoNpx);
  // Without the marker a later start can try again, and the second call below does get further
  // than this one.
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(rig.hub->list_connector_views().empty());

  mcp::McpServerEntry mine;
  mine.transport = mcp::StdioTransport{"my-search", {}, {}};
  ASSERT_TRUE(rig.hub->add_user_connector("open-websearch", mine));
  // PATH still has no npx, so the answer Claimed instead of NoNpx shows that the name is looked up
  // before the program. The marker is written this time, which settles the matter for later
  // starts.
  EXPECT_EQ(seed_default_connectors(*rig.market), DefaultConnectorRun::Claimed);
  EXPECT_TRUE(std::filesystem::exists(marker));
  // Compares the whole entry, so no field of the user's connector may be altered.
  EXPECT_EQ(rig.hub->user_connector_config("open-websearch"), mine);
  EXPECT_TRUE(rig.records().empty());

  // A separate rig has its own folder and thus no marker. The missing hub is reported as an error
  // although npx is missing too.
  InstallRig no_hub(false);
  EXPECT_EQ(seed_default_connectors(*no_hub.market).error(), "连接器功能未就绪，请重启应用");
}

}  // namespace
}  // namespace agent::app::default_connector_test
