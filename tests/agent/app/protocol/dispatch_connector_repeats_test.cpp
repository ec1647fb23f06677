// A connector's configuration that gives one member twice is refused by add, update and test, on
// the user's road and a workspace's, as the stored file's reading refuses it; nothing is saved.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/protocol/dispatch_rig.hpp"

namespace agent::app::dispatch_connector_repeats_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;
namespace fs = std::filesystem;

// One refused configuration and the member name that the error must give. Both are raw text, since
// a parsed JSON object holds one value per name and would drop the repeat before it was sent.
struct Repeat {
  const char* config;  // the configuration as sent
  const char* member;  // the member it repeats
};

// The whole answer is compared, not just its code, so a refusal for another reason fails the test.
// For "url" the message ends with the word url between backticks.
std::string refusal(const char* member) {
  return std::string(
             R"({"ok":false,"error":{"code":"bad_request","message":"bad request: 配置非法：duplicate field `)") +
         member + "`\"}}";
}

TEST(DispatchConnectorRepeats, AMemberGivenTwiceIsRefusedAndNothingIsSaved) {
  DispatchRig rig;
  const fs::path folder = rig.dir.path() / "ws";
  fs::create_directories(folder);
  ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"add_local_workspace","path":)" +
                                           Json(folder.string()).dump() + R"(,"name":"ws"})"))["ok"],
            true);
  const std::string kept = R"({"type":"http","url":"https://kept.example/mcp","enabled":false})";
  // The word "null" goes into the request as a JSON null ws_root, the user's road; "ws" is swapped
  // for the folder's path as a quoted, escaped JSON string.
  for (const char* road : {"null", "ws"}) {
    const std::string ws = std::string(road) == "ws" ? Json(folder.string()).dump() : "null";
    // Both roads need an entry named "kept", so that the later updates meet an existing name on
    // either. The workspace answer also carries the root, and the quoted text in ws serves for
    // request and expectation alike.
    ASSERT_EQ(rig.request(R"({"cmd":"add_mcp_server","name":"kept","config":)" + kept + R"(,"ws_root":)" +
                          ws + "}"),
              R"({"ok":true,"data":{"ok":true)" + std::string(ws == "null" ? "" : ",\"ws\":" + ws) + "}}");
  }
  // Taken before the first refusal and compared as text at the end, so a change to any part of the
  // answer shows.
  const std::string stored_before =
      DispatchRig::parse(rig.request(R"({"cmd":"get_mcp_server","name":"kept"})")).dump();

  // The two values differ in each case, and the last repeat sits inside "oauth", so a check of the
  // outermost members alone would miss it.
  const std::vector<Repeat> repeats = {
      {R"({"type":"http","type":"stdio","url":"https://a.example/mcp"})", "type"},
      {R"({"type":"http","url":"https://a.example/mcp","url":"https://b.example/mcp"})", "url"},
      {R"({"type":"stdio","command":"true","args":[],"enabled":false,"enabled":true})", "enabled"},
      {R"({"type":"http","url":"https://a.example/mcp","oauth":{"client_id":"a","client_id":"b"}})",
       "client_id"},
  };
  for (const Repeat& repeat : repeats) {
    SCOPED_TRACE(repeat.config);
    for (const char* road : {"null", "ws"}) {
      SCOPED_TRACE(road);
      const std::string ws = std::string(road) == "ws" ? Json(folder.string()).dump() : "null";
      EXPECT_EQ(rig.request(R"({"cmd":"add_mcp_server","name":"fresh","config":)" +
                            std::string(repeat.config) + R"(,"ws_root":)" + ws + "}"),
                refusal(repeat.member));
      EXPECT_EQ(rig.request(R"({"cmd":"update_mcp_server","name":"kept","config":)" +
                            std::string(repeat.config) + R"(,"ws_root":)" + ws + "}"),
                refusal(repeat.member));
    }
    // This request carries no ws_root, so it runs once per configuration, outside the loop over
    // the roads.
    EXPECT_EQ(
        rig.request(R"({"cmd":"test_mcp_server","name":"kept","config":)" + std::string(repeat.config) + "}"),
        refusal(repeat.member));
  }
  // Four configurations on two roads make eight refused adds of "fresh", and the name must still
  // be unknown here.
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"get_mcp_server","name":"fresh"})"))["ok"], false);
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"get_mcp_server","name":"kept"})")).dump(),
            stored_before);
  // The same configuration given once is taken.
  EXPECT_EQ(
      rig.request(
          R"({"cmd":"update_mcp_server","name":"kept","config":{"type":"http","url":"https://b.example/mcp","enabled":false}})"),
      R"({"ok":true,"data":{"ok":true}})");
}

}  // namespace
}  // namespace agent::app::dispatch_connector_repeats_test
