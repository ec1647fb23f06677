// The workbench's autostart run after the first view: the workbench commands that arrive before it
// has ended wait for it and reach the workbench it started; others are not held.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/runtime/late_start.hpp"
#include "host_rig.hpp"

namespace {

using app::runtime::LateCommands;
using app::runtime::LateStart;
using host_test::Json;

class WorkbenchHostLateStart : public host_test::HostCommandsRig {
 protected:
  WorkbenchHostLateStart() {
    auto config = app::agent_host::default_workbench_config();
    config.enabled = true;
    config.autostart = true;
    save(config);
  }

  // Sends one command the way the window's invoke does, with the late start in front of the
  // dispatcher.
  void send(const std::string& name, const std::string& args = "{}") {
    const std::vector<LateCommands> late{
        {autostart,
         {app::agent_host::kWorkbenchHostCommands.begin(), app::agent_host::kWorkbenchHostCommands.end()}}};
    EXPECT_TRUE(app::runtime::invoke_after_late_start(dispatcher, late, name, args, replies.responder(name)))
        << name;
  }

  static ipc_test::Answer answer_of(const std::vector<ipc_test::Answer>& answers, const std::string& tag) {
    const auto found =
        std::find_if(answers.begin(), answers.end(), [&](const auto& a) { return a.tag == tag; });
    return found != answers.end() ? *found : ipc_test::Answer{};
  }

  LateStart autostart{runtime.executor(), [this] { return host->autostart(); }};
};

TEST_F(WorkbenchHostLateStart, CommandsArrivingBeforeTheAutostartEndsWaitForItAndReachItsWorkbench) {
  hold_build = true;
  autostart.begin();  // the first view has been drawn; the build is held, as a slow one would be
  building.get_future().wait();
  send("agent", R"({"payload":"{\"cmd\":\"list_sessions\"}"})");
  send("zel_status");
  // A command that needs no workbench is answered meanwhile.
  send("zel_cfg_get");
  const auto first = replies.wait_for(1);
  EXPECT_EQ(first[0].tag, "zel_cfg_get");
  EXPECT_FALSE(autostart.started());

  release_build.notify();
  const auto all = replies.wait_for(3);
  const ipc_test::Answer agent = answer_of(all, "agent");
  EXPECT_TRUE(agent.ok) << agent.error;
  EXPECT_EQ(agent.value, agents.at(0)->reply);
  const ipc_test::Answer status = answer_of(all, "zel_status");
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value.value("running", false), true);
  EXPECT_EQ(built, 1);
}

TEST_F(WorkbenchHostLateStart, ACommandBeforeTheFirstViewBeginsTheAutostartWhichRunsOnce) {
  send("zel_status");
  const auto first = replies.wait_for(1);
  ASSERT_TRUE(first[0].ok) << first[0].error;
  EXPECT_EQ(first[0].value.value("running", false), true);
  autostart.begin();  // the first view, drawn later, starts nothing again
  send("zel_status");
  EXPECT_EQ(replies.wait_for(2)[1].value.value("url", ""), first[0].value.value("url", ""));
  EXPECT_EQ(built, 1);
}

}  // namespace
