// Two connectors whose names join to one tool name (col_a + b_echo, col_a_b + echo): whichever
// connects first, the connector first by name keeps the name, a call of it reaches that server, and
// the other connector's row names the one that kept it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/app/connectors/mcp_hub.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_mcp_http_server.hpp"

namespace agent::app::dispatch_tool_name_clash_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

// Both connectors arrive at this name: "mcp_" + "col_a" + "_" + "b_echo" and "mcp_" + "col_a_b" +
// "_" + "echo" give the same text.
constexpr const char* kJoined = "mcp_col_a_b_echo";

// Counts only tools/call requests, so that what a connector asks while connecting does not pass
// for a call of the model.
std::size_t calls_of(const fakes::FakeMcpHttpServer& server) {
  std::size_t n = 0;
  for (const auto& request : server.requests()) n += request.rpc_method == "tools/call" ? 1 : 0;
  return n;
}

// Runs the same clash in both connection orders. Who keeps the name and who receives the call must
// not change; only the wording of col_a_b's warning does.
TEST(DispatchToolNameClash, TheConnectorFirstByNameKeepsTheNameWhicheverConnectsFirst) {
  struct Order {
    bool first_by_name_first;  // col_a connects before col_a_b
    std::string other_row;     // col_a_b's warning
  };
  // When col_a is there first, col_a_b's tool is turned away as it registers. When col_a_b is
  // there first, it has to give up the name once col_a connects, and its warning says so in other
  // words.
  const std::vector<Order> orders = {
      {true,
       "工具 echo "
       "跳过：工具「mcp_col_a_b_echo」已注册（内置或先装插件），拒绝同名遮蔽（连接器「col_"
       "a」的工具也叫这个名字，"
       "按连接器名先后由它保留）"},
      {false,
       "工具「mcp_col_a_b_echo」跳过：连接器「col_a」的工具也叫这个名字，按连接器名先后由「col_a」保留"},
  };
  for (const Order& order : orders) {
    SCOPED_TRACE(order.first_by_name_first);
    DispatchRig rig(dispatch_rig::WithPortal::No, std::chrono::seconds(60), dispatch_rig::Connections::Live);
    // The servers run on the rig's executor, so they are declared after the rig and destroyed
    // before it.
    fakes::FakeMcpHttpServer col_a(rig.runtime.executor());
    fakes::FakeMcpHttpServer col_a_b(rig.runtime.executor());
    col_a.set_tool_name("b_echo");
    struct Added {
      const char* name;
      const fakes::FakeMcpHttpServer* server;
    };
    // The list starts with col_a_b first; the swap makes it the order that begins with col_a.
    std::vector<Added> added = {{"col_a_b", &col_a_b}, {"col_a", &col_a}};
    if (order.first_by_name_first) std::swap(added[0], added[1]);
    for (const Added& a : added) {
      const Json request = {{"cmd", "add_mcp_server"},
                            {"name", a.name},
                            {"config", {{"type", "http"}, {"url", a.server->url()}, {"approval", "never"}}}};
      ASSERT_EQ(DispatchRig::parse(rig.request(request.dump()))["ok"], true);
      // Waiting for Connected before the next connector is added is what fixes the order; without
      // it the two could connect either way round.
      ASSERT_TRUE(DispatchRig::until([&] {
        const auto state = rig.app->hub->connector_state(a.name);
        return state && state->status == ConnectorStatus::Connected;
      }));
    }
    const auto state_a = rig.app->hub->connector_state("col_a");
    const auto state_ab = rig.app->hub->connector_state("col_a_b");
    EXPECT_EQ(state_a->tool_names, std::vector<std::string>{kJoined});
    EXPECT_TRUE(state_ab->tool_names.empty());
    EXPECT_EQ(state_ab->warnings, std::vector<std::string>{order.other_row});
    // The list the page reads must carry the same warning as the hub's own state.
    const Json listed = DispatchRig::parse(rig.request(R"({"cmd":"list_mcp_servers"})"));
    for (const Json& row : listed["data"]["servers"]) {
      if (row["name"] == "col_a_b") {
        EXPECT_EQ(row["warnings"], Json::array({order.other_row}));
      }
    }

    // The model's call of the joined name reaches col_a's server.
    rig.chat->answer(fakes::whole_tool_call("call-1", kJoined, R"({"message":"hi"})"));
    // This text answers the request that follows the tool's result and ends the turn.
    rig.chat->script({"好了"});
    ASSERT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"调一下"})"))["ok"],
              true);
    // col_a's call is awaited first, so the zero for col_a_b is read after the call has arrived
    // somewhere.
    ASSERT_TRUE(DispatchRig::until([&] { return calls_of(col_a) == 1; }));
    EXPECT_EQ(calls_of(col_a_b), 0u);
  }
}

}  // namespace
}  // namespace agent::app::dispatch_tool_name_clash_test
