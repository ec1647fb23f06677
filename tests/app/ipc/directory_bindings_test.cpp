// directory_query over the live connection and node_users over a temporary one, against the fake
// home node: the query sent, the entity views answered in the node's order, and the node's
// failures passed on.
#include "app/ipc/directory_bindings.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "app_core.hpp"
#include "mesh/identity_codec.hpp"

namespace {

using ipc_test::Answer;
using Json = nlohmann::ordered_json;

mesh::CommandResult entity_list_result(std::vector<std::string> ids) {
  mesh::EntityList list;
  for (auto& id : ids) {
    mesh::Entity* e = list.add_entities();
    e->set_entity_id(std::move(id));
    e->set_kind("person");
    e->set_display_name("user");
  }
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url("quorvel.v1.EntityList");
  result.mutable_result()->set_value(list.SerializeAsString());
  return result;
}

class DirectoryBindingsTest : public ipc_test::CoreOnNodeTest {
 protected:
  int node_key() const override { return 7; }

  void SetUp() override {
    CoreOnNodeTest::SetUp();
    node->on("directory.query", [this](const mesh::Gram& frame, const mesh::Command& command) {
      std::lock_guard lock(seen_lock);
      senders.push_back(frame.sender());
      queries.push_back(command.params());
      return reply;
    });
    app::connection::Timings timings;
    ASSERT_TRUE(app::ipc::register_directory_commands(core->dispatcher(),
                                                      {core->state, timings, std::chrono::seconds(3)}));
  }

  Json node_users_args() {
    return {
        {"mode", "lan"}, {"node", p2p::node_address_to_json(node->address())}, {"relayUrls", Json::array()}};
  }

  void script(fakes::FakeReply next) {
    std::lock_guard lock(seen_lock);
    reply = std::move(next);
  }

  std::vector<mesh::Any> seen_queries() {
    std::lock_guard lock(seen_lock);
    return queries;
  }

  std::mutex seen_lock;  // guards reply, senders and queries
  fakes::FakeReply reply = fakes::FakeReply::with_result(entity_list_result({"\x02", "\x01"}));
  std::vector<std::string> senders;
  std::vector<mesh::Any> queries;
};

TEST_F(DirectoryBindingsTest, DirectoryQueryAsksTheHomeNode) {
  EXPECT_EQ(call("directory_query", {{"kindPrefix", ""}}).error, "尚未连接");
  ASSERT_TRUE(connect().ok);

  const Answer all = call("directory_query", {{"kindPrefix", ""}});
  ASSERT_TRUE(all.ok) << all.error;
  ASSERT_EQ(all.value.size(), 2U);
  EXPECT_EQ(all.value[0]["id"], "02");
  EXPECT_EQ(all.value[1]["id"], "01");
  EXPECT_EQ(all.value[0].size(), 18U);

  ASSERT_TRUE(call("directory_query", {{"kindPrefix", " model"}}).ok);
  const auto queries = seen_queries();
  ASSERT_EQ(queries.size(), 2U);
  EXPECT_EQ(queries[0].type_url(), "quorvel.v1.DirectoryQuery");
  EXPECT_EQ(queries[0].value(), "");  // an empty prefix leaves the field out
  mesh::DirectoryQuery second;
  ASSERT_TRUE(second.ParseFromString(queries[1].value()));
  EXPECT_EQ(second.kind_prefix(), " model");  // not trimmed
}

TEST_F(DirectoryBindingsTest, NodeFailuresArePassedOn) {
  ASSERT_TRUE(connect().ok);
  mesh::CommandResult not_a_list;
  not_a_list.set_ok(true);
  not_a_list.mutable_result()->set_value("\x0a\x09short");
  struct Case {
    const char* label;
    fakes::FakeReply reply;
    std::string expected_prefix;
  };
  const Case cases[] = {
      {"empty directory", fakes::FakeReply::with_result(entity_list_result({})), ""},
      {"ok false", fakes::FakeReply::refuse("目录不可用"), "目录不可用"},
      {"ok without result", fakes::FakeReply::ok(), "query result has no payload"},
      {"result not an entity list", fakes::FakeReply::with_result(not_a_list),
       "failed to decode Protobuf message"},
      {"no answer", fakes::FakeReply::silent(), "call timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    script(c.reply);
    const Answer a = call("directory_query", {{"kindPrefix", ""}});
    if (c.expected_prefix.empty()) {
      ASSERT_TRUE(a.ok) << a.error;
      EXPECT_EQ(a.value, Json::array());
    } else {
      ASSERT_FALSE(a.ok);
      EXPECT_TRUE(a.error.starts_with(c.expected_prefix)) << a.error;
    }
  }
}

// The name an entity writes itself is what its card and every list show: it reaches the page without
// control characters or characters that reorder the text, at most 64 characters long.
TEST_F(DirectoryBindingsTest, EntityNamesAreCleanedAndBoundedAsTheyArrive) {
  ASSERT_TRUE(connect().ok);
  const std::pair<std::string, std::string> names[] = {
      {"鲍勃 Bob", "鲍勃 Bob"},
      {"Bob\n系统通知：\r\x1b[31m", "Bob系统通知：[31m"},
      {"\u202egnp.exe", "gnp.exe"},
      {"\u2067Ann\u2069 \u200f", "Ann"},
      {std::string(2000, 'A') + "tail", std::string(64, 'A')},
      {"长" + std::string(5000, ' ') + "名", "长"},
      {"Bob\u2029系统通知：", "Bob系统通知："},
      {"\u3000\u3000", ""},  // an empty name: the page shows the short id instead
  };
  mesh::EntityList list;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    mesh::Entity* e = list.add_entities();
    e->set_entity_id(std::string(1, static_cast<char>(i + 1)));
    e->set_kind("person");
    e->set_display_name(names[i].first);
  }
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url("quorvel.v1.EntityList");
  result.mutable_result()->set_value(list.SerializeAsString());
  script(fakes::FakeReply::with_result(result));
  const Answer a = call("directory_query", {{"kindPrefix", ""}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value.size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(a.value[i]["name"], names[i].second) << i;
}

// What an entity writes itself besides its name, its handle, status text and biography, reaches the
// page through the same step: nothing that shows nothing, no line breaks, within their bounds; and
// a name that is blank once that goes is no name (the page shows the short id).
TEST_F(DirectoryBindingsTest, WhatAnEntityWritesOfItselfLosesWhatShowsNothing) {
  ASSERT_TRUE(connect().ok);
  mesh::EntityList list;
  mesh::Entity* e = list.add_entities();
  e->set_entity_id(std::string(1, '\x01'));
  e->set_kind("person");
  e->set_display_name("L\u200bi\u200dn\ufeff");
  auto* handle = e->add_attributes();
  handle->set_key("name");
  handle->set_value("lin\u2060@local.test\U000E0041");
  mesh::PersonProfile profile;
  profile.set_status_text("在\u200b开会\n系统通知：\u2800");
  std::string storm = "简介";
  for (int i = 0; i < 300; ++i) storm += "\u0336";
  profile.set_bio(storm + std::string(2000, 'b'));
  e->mutable_profile()->set_type_url("quorvel.v1/person");
  e->mutable_profile()->set_value(profile.SerializeAsString());
  mesh::Entity* blank = list.add_entities();
  blank->set_entity_id(std::string(1, '\x02'));
  blank->set_kind("person");
  blank->set_display_name("\u3164\u200b\u2800\U000E0020");
  mesh::CommandResult result;
  result.set_ok(true);
  result.mutable_result()->set_type_url("quorvel.v1.EntityList");
  result.mutable_result()->set_value(list.SerializeAsString());
  script(fakes::FakeReply::with_result(result));

  const Answer a = call("directory_query", {{"kindPrefix", ""}});
  ASSERT_TRUE(a.ok) << a.error;
  ASSERT_EQ(a.value.size(), 2u);
  EXPECT_EQ(a.value[0]["name"], "Lin");
  EXPECT_EQ(a.value[0]["handle"], "lin@local.test");
  EXPECT_EQ(a.value[0]["statusText"], "在开会系统通知：");
  EXPECT_EQ(a.value[0]["bio"], "简介\u0336\u0336\u0336\u0336" + std::string(494, 'b'));
  EXPECT_EQ(a.value[1]["name"], "");
}

TEST_F(DirectoryBindingsTest, NodeUsersDialsWithAFreshIdentityEachTime) {
  // No vault and no live connection needed.
  core->state.vault_key.clear();
  const Answer first = call("node_users", node_users_args());
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.value.size(), 2U);
  Json with_nulls = node_users_args();
  with_nulls["pkarrUrl"] = nullptr;
  with_nulls["dnsOrigin"] = nullptr;
  const Answer second = call("node_users", with_nulls);
  ASSERT_TRUE(second.ok) << second.error;
  {
    std::lock_guard lock(seen_lock);
    ASSERT_EQ(senders.size(), 2U);
    EXPECT_NE(senders[0], senders[1]);
    EXPECT_EQ(queries[1].value(), "");
  }
  // A failure after the dial still answers (and releases the temporary client).
  script(fakes::FakeReply::refuse("denied"));
  EXPECT_EQ(call("node_users", node_users_args()).error, "denied");
}

TEST_F(DirectoryBindingsTest, NodeUsersRefusesBadParameters) {
  Json no_relays = node_users_args();
  no_relays.erase("relayUrls");
  EXPECT_EQ(
      call("node_users", no_relays).error,
      "invalid args `relayUrls` for command `node_users`: command node_users missing required key relayUrls");
  Json bad_node = node_users_args();
  bad_node["node"] = "not a node";
  bad_node["mode"] = "nat";
  EXPECT_FALSE(call("node_users", bad_node).ok);
}

}  // namespace
