// One application core and the fake home node with its social, group, roster, invite, name and
// directory state; the commands of groups, rosters, read markers, invites, names and the profile
// registered as the application registers them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/app_core.hpp"
#include "app/ipc/directory_bindings.hpp"
#include "app/ipc/roster_bindings.hpp"
#include "app/ipc/social_bindings.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_social_hub.hpp"

namespace home_node_test {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

inline const std::string kNotConnected = "尚未连接";
inline const std::string kIdLength = "需要 64 位十六进制的公钥/EntityId";
inline const std::string kIdHex = "非法十六进制";

class HomeNodeTest : public ipc_test::CoreOnNodeTest {
 protected:
  void SetUp() override {
    CoreOnNodeTest::SetUp();
    social = fakes::FakeSocialHub::install(*node, runtime.executor());
    directory = fakes::FakeDirectoryHub::install(*node);
    register_on(*core);
  }

  void register_on(ipc_test::AppCore& c) {
    ASSERT_TRUE(app::ipc::register_social_commands(c.dispatcher(), {c.services()}));
    ASSERT_TRUE(app::ipc::register_roster_commands(c.dispatcher(), {c.state}));
    ASSERT_TRUE(app::ipc::register_directory_commands(c.dispatcher(), {c.state}));
  }

  // The params of every call of `method` so far, in order.
  std::vector<mesh::Any> params_of(std::string_view method) const {
    std::vector<mesh::Any> out;
    for (const auto& c : node->received_commands()) {
      if (c.method() == method) out.push_back(c.params());
    }
    return out;
  }

  // The node answers `method` with an ok result carrying `value` (or no result at all).
  void answer_with(const std::string& method, std::optional<std::string> value) {
    node->on(method, [value](const mesh::Gram&, const mesh::Command&) {
      mesh::CommandResult result;
      result.set_ok(true);
      if (value) result.mutable_result()->set_value(*value);
      return fakes::FakeReply::with_result(std::move(result));
    });
  }

  std::shared_ptr<fakes::FakeSocialHub> social;
  std::shared_ptr<fakes::FakeDirectoryHub> directory;
};

}  // namespace home_node_test
