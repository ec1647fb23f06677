// A model picked with spaces around its name (pasted, typed) is the model of that name in the
// provider's list: the list's repeat rule trims them, so the switch does too.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agent/app/models/provider_rig.hpp"
#include "agent/app/protocol/dispatch_rig.hpp"
#include "fakes/chat_request_view.hpp"
#include "support/test_files.hpp"

namespace agent::app::dispatch_model_name_spaces_test {
namespace {

using base::Json;
using dispatch_rig::DispatchRig;

TEST(DispatchModelNameSpaces, ANamePickedWithSpacesAroundItIsTheListedModel) {
  DispatchRig rig;
  test_support::write_file(rig.root() / "config" / "memory.json", R"({"extraction_enabled":false})");
  test_support::write_file(
      rig.root() / "config" / "providers.json",
      R"({"providers":[)" +
          provider_rig::provider_json("p1", "One", rig.chat->base_url(), "one-a", R"([{"id":"one-a"},{"id":"one-b"}])") +
          R"(],"active":"p1"})");
  rig.data(R"({"cmd":"create_session","id":"s1"})");
  const Json switched = rig.data(Json{{"cmd", "set_model"}, {"model", " \t one-b\u3000 "}}.dump());
  EXPECT_EQ(switched["current"], "one-b") << switched;
  EXPECT_EQ(switched["note"], "已切换到 one-b") << switched;
  const Json stored = DispatchRig::parse(test_support::read_file(rig.root() / "config" / "providers.json"));
  EXPECT_EQ(stored["providers"][0]["model"], "one-b") << stored;

  const std::size_t before = rig.chat->requests().size();
  rig.chat->script({"好"});
  EXPECT_EQ(DispatchRig::parse(rig.request(R"({"cmd":"send","session_id":"s1","text":"hi"})"))["ok"], true);
  const auto asked = fakes::turn_request(rig.chat->bodies(), before);
  ASSERT_TRUE(asked);
  EXPECT_EQ(DispatchRig::parse(*asked).value("model", ""), "one-b");
}

}  // namespace
}  // namespace agent::app::dispatch_model_name_spaces_test
