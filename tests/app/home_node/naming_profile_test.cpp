// Names and profile publishing through the command handler against the fake home node: the
// requests sent, the handles and keys answered, and the exact entity published.
#include "base/encoding.hpp"
#include "home_node_fixture.hpp"
#include "mesh/identity_codec.hpp"

namespace {

using namespace home_node_test;

TEST_F(HomeNodeTest, NamesAreClaimedResolvedAndReversed) {
  ASSERT_TRUE(connect().ok);
  // The blanks are cut before sending but the capital stays, as the request below shows. The lower
  // case and the domain come from the node's answer.
  const Answer claimed = call("name_claim", {{"localPart", "  Alice "}});
  ASSERT_TRUE(claimed.ok) << claimed.error;
  EXPECT_EQ(claimed.value, "alice@fake.quorvel");  // the node's form of the name
  mesh::NameOp op;
  ASSERT_TRUE(op.ParseFromString(params_of("name.claim").at(0).value()));
  EXPECT_EQ(op.local_part(), "Alice");
  EXPECT_EQ(params_of("name.claim").at(0).type_url(), "quorvel.v1.NameOp");

  // The looked-up name is trimmed as well. The request fills only the name and leaves the key
  // empty.
  EXPECT_EQ(call("name_resolve", {{"name", " alice@fake.quorvel\t"}}).value, core->user);
  mesh::NameQuery query;
  ASSERT_TRUE(query.ParseFromString(params_of("name.resolve").at(0).value()));
  EXPECT_EQ(query.name(), "alice@fake.quorvel");
  EXPECT_TRUE(query.pubkey().empty());

  std::string upper = core->user;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(call("name_reverse", {{"pubkey", upper}}).value, "alice@fake.quorvel");
  // Parsing clears the message first, so the name from the earlier request does not linger in the
  // reused object.
  ASSERT_TRUE(query.ParseFromString(params_of("name.reverse").at(0).value()));
  // The key travels as raw bytes and not as the hexadecimal text of the argument, so it has to be
  // encoded again before the comparison.
  EXPECT_EQ(base::hex_encode(base::as_bytes(query.pubkey())), core->user);

  // A name or key the node does not know is a successful call with a null value, not an error.
  EXPECT_TRUE(call("name_resolve", {{"name", "nobody@fake.quorvel"}}).value.is_null());
  EXPECT_TRUE(call("name_reverse", {{"pubkey", std::string(64, 'c')}}).value.is_null());

  // Another key cannot take the name; the node's text is the answer.
  ipc_test::AppCore other(runtime);
  // The second core has a dispatcher of its own, so the commands must be registered on it before
  // it can claim a name.
  register_on(other);
  ASSERT_TRUE(other.connect(node->address()).ok);
  EXPECT_EQ(other.call("name_claim", {{"localPart", "alice"}}).error, "name_taken");
  (void)other.call("disconnect");
}

TEST_F(HomeNodeTest, NameAnswersOfTheNode) {
  ASSERT_TRUE(connect().ok);
  mesh::NameList two;
  // The records become n1@d and n2@d, with keys of 32 times the character '1' and '2', so the
  // answers below show which record was taken.
  for (char c : {'1', '2'}) {
    mesh::NameRecord* r = two.add_records();
    r->set_local_part(std::string("n") + c);
    r->set_domain("d");
    r->set_client_pubkey(std::string(32, c));
  }
  answer_with("name.resolve", two.SerializeAsString());
  // When the node lists several records, the first one is the answer, for a key as for a name.
  EXPECT_EQ(call("name_resolve", {{"name", "x"}}).value,
            base::hex_encode(base::as_bytes(std::string(32, '1'))));
  answer_with("name.reverse", two.SerializeAsString());
  EXPECT_EQ(call("name_reverse", {{"pubkey", std::string(64, 'a')}}).value, "n1@d");
  // An ok result without a payload is an error for all three commands, unlike the unknown name
  // above, which reads as null.
  for (const char* method : {"name.claim", "name.resolve", "name.reverse"}) answer_with(method, std::nullopt);
  EXPECT_EQ(call("name_claim", {{"localPart", "x"}}).error, "no payload");
  EXPECT_EQ(call("name_resolve", {{"name", "x"}}).error, "no payload");
  EXPECT_EQ(call("name_reverse", {{"pubkey", std::string(64, 'a')}}).error, "no payload");
  // The field announces nine bytes and only two follow, so decoding must fail. Only the start of
  // the text is compared, as the rest is the decoder's own wording.
  answer_with("name.claim", "\x0a\x09zz");
  EXPECT_TRUE(
      call("name_claim", {{"localPart", "x"}}).error.starts_with("failed to decode Protobuf message: "));
}

// Builds the arguments with blanks around most texts, to show which of them get trimmed. A null
// `attributes` leaves the argument out altogether, which is a different case from passing an empty
// array.
Json profile_args(Json attributes) {
  Json args = {
      {"displayName", "  小明 "}, {"bio", " 写代码 "},
      {"statusText", " 忙 "},     {"links", Json::array({"https://a.example", " ", "", "https://b.example"})},
      {"locale", "zh-CN"},        {"status", "  busy "},
      {"avatar", " b3:00 "}};
  if (!attributes.is_null()) args["attributes"] = std::move(attributes);
  return args;
}

TEST_F(HomeNodeTest, TheProfilePublishedIsExact) {
  ASSERT_TRUE(connect().ok);
  // The first four keys are not published: name, presence and status are reserved, and so is the
  // __note: prefix. The check works on the trimmed key, since " name " is dropped too. The row
  // with a blank key goes even though it has a note. The remaining rows show a repeated key and a
  // note.
  const Json rows = Json::array({
      Json{{"key", " name "}, {"value", "x"}, {"note", ""}},
      Json{{"key", "presence"}, {"value", "x"}, {"note", ""}},
      Json{{"key", "status"}, {"value", "x"}, {"note", ""}},
      Json{{"key", "__note:city"}, {"value", "x"}, {"note", ""}},
      Json{{"key", "  "}, {"value", "x"}, {"note", "n"}},
      Json{{"key", " city "}, {"value", " 北京 "}, {"note", "  "}},
      Json{{"key", "lang"}, {"value", "go"}, {"note", " 主要 "}},
      Json{{"key", "city"}, {"value", "上海"}, {"note", ""}},
  });
  const Answer done = call("update_profile", profile_args(rows));
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_TRUE(done.value.is_null());

  // The last registration is the one examined, so any earlier one does not matter.
  const auto sent = params_of("directory.register");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().type_url(), "quorvel.v1.Entity");
  mesh::Entity entity;
  ASSERT_TRUE(entity.ParseFromString(sent.back().value()));
  EXPECT_EQ(base::hex_encode(base::as_bytes(entity.entity_id())), core->user);
  EXPECT_EQ(entity.kind(), "person");
  EXPECT_EQ(entity.display_name(), "小明");
  std::vector<std::pair<std::string, std::string>> attributes;
  for (const auto& e : entity.attributes()) attributes.emplace_back(e.key(), e.value());
  // The status argument comes first, trimmed from "  busy ". The later city row replaces the value
  // of the earlier one but keeps its place before lang. The note of lang becomes a row of its own
  // right behind it, trimmed, while the blank note of city adds nothing.
  EXPECT_EQ(attributes, (std::vector<std::pair<std::string, std::string>>{
                            {"status", "busy"}, {"city", "上海"}, {"lang", "go"}, {"__note:lang", "主要"}}));
  EXPECT_EQ(std::vector<int>(entity.capabilities().begin(), entity.capabilities().end()),
            (std::vector<int>{1, 2}));
  EXPECT_EQ(entity.profile().type_url(), "quorvel.v1/person");
  EXPECT_GT(entity.updated_at(), 0u);
  // The client sends no signature and no home node. The listing at the end of the test still names
  // the node as home.
  EXPECT_TRUE(entity.signature().empty());
  EXPECT_TRUE(entity.home_node().empty());
  auto profile = mesh::decode_person_profile(base::as_bytes(entity.profile().value()));
  ASSERT_TRUE(profile);
  // Unlike the display name and the status attribute, the texts inside the profile keep their
  // blanks. Of the links, the blank ones are dropped.
  EXPECT_EQ(profile->avatar_url(), " b3:00 ");
  EXPECT_EQ(profile->bio(), " 写代码 ");
  EXPECT_EQ(profile->status_text(), " 忙 ");
  EXPECT_EQ(std::vector<std::string>(profile->links().begin(), profile->links().end()),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  EXPECT_EQ(profile->locale(), "zh-CN");

  // The directory lists the own entity with what was published.
  const Answer listed = call("directory_query", {{"kindPrefix", "person"}});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["id"], core->user);
  EXPECT_EQ(listed.value[0]["bio"], " 写代码 ");
  EXPECT_EQ(listed.value[0]["status"], "busy");
  EXPECT_EQ(listed.value[0]["homeNode"], base::hex_encode(node->node_id()));
}

TEST_F(HomeNodeTest, ProfileAttributesAreOptionalRows) {
  ASSERT_TRUE(connect().ok);
  // With `attributes` left out and a blank status there is nothing to publish, so the list is
  // empty and holds no empty status row.
  Json blank = profile_args(nullptr);
  blank["status"] = "   ";
  ASSERT_TRUE(call("update_profile", blank).ok);
  mesh::Entity entity;
  ASSERT_TRUE(entity.ParseFromString(params_of("directory.register").back().value()));
  EXPECT_TRUE(entity.attributes().empty());
  // 131072 characters, 128 times 1024, is the longest avatar accepted. The limit is inclusive.
  const std::string exact(131072, 'a');
  Json at_limit = profile_args(Json::array());
  at_limit["avatar"] = exact;
  EXPECT_TRUE(call("update_profile", at_limit).ok);

  // Counted before the refused calls and compared after them, so that a bad row is shown to stop
  // the whole profile from being sent.
  const std::size_t before = params_of("directory.register").size();
  const std::string head = "invalid args `attributes` for command `update_profile`: ";
  struct Refused {
    Json rows;
    std::string error;
  };
  // One bad row refuses the call even when the row before it is good, as in the first case. A row
  // given as an array is judged by its length: too short and too long have different texts, and
  // the two-element form is accepted in the next test.
  const Refused refused_rows[] = {
      {Json::array({Json{{"key", "k"}, {"value", "v"}}, 1}),
       "invalid type: integer `1`, expected struct ExtAttrRow"},
      {Json::array({Json{{"key", "k"}}}), "missing field `value`"},
      {Json::array({Json{{"value", "v"}}}), "missing field `key`"},
      {Json::array({Json{{"key", "k"}, {"value", 7}}}), "invalid type: integer `7`, expected a string"},
      {Json::array({Json::array({"k"})}), "invalid length 1, expected struct ExtAttrRow with 3 elements"},
      {Json::array({Json::array()}), "invalid length 0, expected struct ExtAttrRow with 3 elements"},
      {Json::array({Json::array({"k", "v", "n", "x"})}),
       "invalid length 4, expected fewer elements in array"},
      {Json("x"), "invalid type: string \"x\", expected a sequence"},
      {Json::object(), "invalid type: map, expected a sequence"},
  };
  for (const Refused& c : refused_rows) {
    const Answer refused = call("update_profile", profile_args(c.rows));
    EXPECT_FALSE(refused.ok) << c.rows.dump();
    EXPECT_EQ(refused.error, head + c.error) << c.rows.dump();
  }
  EXPECT_EQ(params_of("directory.register").size(), before);
}

TEST_F(HomeNodeTest, ProfileAttributeRowsReadAsObjectsOrArraysWithAnOptionalNote) {
  ASSERT_TRUE(connect().ok);
  struct Case {
    Json rows;
    std::vector<std::pair<std::string, std::string>> published;
  };
  // A row may leave out its note in either form, and a field such as `other` is ignored. In array
  // form the order is key, value, note. An empty array leaves just the status row.
  const Case cases[] = {
      {Json::array({Json{{"key", "city"}, {"value", "北京"}}}), {{"status", "busy"}, {"city", "北京"}}},
      {Json::array({Json{{"key", "city"}, {"value", "北京"}, {"note", "家"}, {"other", Json{{"a", 1}}}}}),
       {{"status", "busy"}, {"city", "北京"}, {"__note:city", "家"}}},
      {Json::array({Json::array({"lang", "go"}), Json::array({"city", "上海", "常住"})}),
       {{"status", "busy"}, {"lang", "go"}, {"city", "上海"}, {"__note:city", "常住"}}},
      {Json::array(), {{"status", "busy"}}},
  };
  for (const Case& c : cases) {
    const Answer done = call("update_profile", profile_args(c.rows));
    ASSERT_TRUE(done.ok) << c.rows.dump() << ": " << done.error;
    mesh::Entity entity;
    // Each successful call adds a registration, so the last one belongs to the current case.
    ASSERT_TRUE(entity.ParseFromString(params_of("directory.register").back().value()));
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const auto& e : entity.attributes()) attributes.emplace_back(e.key(), e.value());
    EXPECT_EQ(attributes, c.published) << c.rows.dump();
  }
}

}  // namespace
