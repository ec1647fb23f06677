// The directory entity's flat view: member order, attribute look-up with the two profile
// fallbacks, and profiles that are of another type or do not decode.
#include "app/state/node_user_entries.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mesh/records.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Pairs a type URL with raw bytes and checks nothing, so a test can join a URL to bytes of another
// type or to bytes that do not decode.
mesh::Any any_of(std::string type_url, std::string value) {
  mesh::Any any;
  any.set_type_url(std::move(type_url));
  any.set_value(std::move(value));
  return any;
}

// Each text has its own value, so a member filled from the wrong field shows up. The two links let
// the order of the list be checked as well.
mesh::Any person_any() {
  mesh::PersonProfile p;
  p.set_avatar_url("blob:person");
  p.set_bio("person bio");
  p.set_status_text("at lunch");
  p.add_links("https://a.example");
  p.add_links("https://b.example");
  p.set_locale("zh-CN");
  return any_of("quorvel.v1/person", p.SerializeAsString());
}

// The fields shared with the person profile get other values than in person_any, so a result shows
// which profile it came from. An empty list leaves the profile without models.
mesh::Any inference_any(std::vector<std::string> models, std::string price) {
  mesh::InferenceProfile m;
  for (auto& model : models) m.add_models(std::move(model));
  m.set_price(std::move(price));
  m.set_avatar_url("blob:model");
  m.set_bio("model bio");
  m.set_status_text("serving");
  m.add_links("https://m.example");
  m.set_locale("en");
  return any_of("quorvel.v1/model.llm", m.SerializeAsString());
}

mesh::Entity base_entity() {
  mesh::Entity e;
  // The length is given because the id holds a zero byte: built from the bare literal, the string
  // would end after two bytes. The view shows all four as "ab0100ff".
  e.set_entity_id(std::string("\xAB\x01\x00\xff", 4));
  e.set_kind("person");
  e.set_display_name("Display");
  return e;
}

// Appends an entry to the entity's list, which keeps the order of the calls; the entity owns the
// entry that add_attributes returns.
void add_attr(mesh::Entity& e, std::string key, std::string value) {
  auto* entry = e.add_attributes();
  entry->set_key(std::move(key));
  entry->set_value(std::move(value));
}

// The full member list of a view, in output order. Its size also serves as the expected member
// count in the profile cases, so a new member has to be added here and in the dumped texts.
const std::vector<std::string> kMemberOrder = {
    "id",       "homeNode", "kind",  "name", "status", "presence",   "handle", "model", "provider",
    "metering", "billing",  "price", "auth", "bio",    "statusText", "avatar", "links", "locale"};

// Members without a source are still present, as "" or, for links, as an empty array. A reader of
// the view therefore needs no test for missing or null members.
TEST(NodeUserEntries, BareEntityHasEveryMemberInOrderAndEmpty) {
  const Json view = app::state::node_user_entries_json(base_entity());
  std::vector<std::string> keys;
  for (const auto& [key, value] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, kMemberOrder);
  EXPECT_EQ(view.dump(),
            R"({"id":"ab0100ff","homeNode":"","kind":"person","name":"Display","status":"","presence":"",)"
            R"("handle":"","model":"","provider":"","metering":"","billing":"","price":"","auth":"",)"
            R"("bio":"","statusText":"","avatar":"","links":[],"locale":""})");
}

TEST(NodeUserEntries, AttributesInAnyOrderLandInTheirMembers) {
  mesh::Entity e = base_entity();
  // The byte 0x0A must become two digits, "0a"; without the leading zero the node would read
  // "abc".
  e.set_home_node(std::string("\x0A\xBC", 2));
  // Reversed against the member order, plus keys the view does not show.
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{{"auth", "key"},
                                                                                   {"price", "1/1k"},
                                                                                   {"billing", "monthly"},
                                                                                   {"metering", "tokens"},
                                                                                   {"provider", "openai"},
                                                                                   {"model", "gpt"},
                                                                                   {"name", "alice"},
                                                                                   {"presence", "online"},
                                                                                   {"status", "busy"},
                                                                                   {"__note:auth", "hidden"},
                                                                                   {"extra", "hidden"}})
    add_attr(e, key, value);
  // The attribute "name" lands in handle, while the member name keeps the entity's display name.
  // "__note:auth" must not be taken for "auth", nor may unknown keys add members.
  const Json view = app::state::node_user_entries_json(e);
  EXPECT_EQ(view.dump(),
            R"({"id":"ab0100ff","homeNode":"0abc","kind":"person","name":"Display","status":"busy",)"
            R"("presence":"online","handle":"alice","model":"gpt","provider":"openai","metering":"tokens",)"
            R"("billing":"monthly","price":"1/1k","auth":"key","bio":"","statusText":"","avatar":"",)"
            R"("links":[],"locale":""})");
}

// One row of the profile table. Rows are filled by position, so the six expected strings must stay
// in the order model, price, bio, status_text, avatar, locale; swapping two of them still
// compiles.
struct ProfileCase {
  const char* label;
  std::optional<mesh::Any> profile;
  std::vector<std::pair<std::string, std::string>> attributes;
  // Expected members.
  std::string model, price, bio, status_text, avatar, locale;
  Json links;
};

TEST(NodeUserEntries, ProfileMembersAndFallbacks) {
  // For model and price an attribute that exists wins even when its value is "", so it is the key
  // that counts and not the text. The malformed bytes fail in two ways: "\xff\xff\xff" is a field
  // tag whose last byte still announces another, and "\x0a\x05zz" announces five bytes but brings
  // two. The last two rows carry bytes that would decode, so only the type URL keeps them out.
  const std::vector<ProfileCase> cases = {
      {"person profile feeds the five texts, never model or price",
       person_any(),
       {},
       "",
       "",
       "person bio",
       "at lunch",
       "blob:person",
       "zh-CN",
       Json::array({"https://a.example", "https://b.example"})},
      {"inference profile: first model and its price",
       inference_any({"m1", "m2"}, "3/1k"),
       {},
       "m1",
       "3/1k",
       "model bio",
       "serving",
       "blob:model",
       "en",
       Json::array({"https://m.example"})},
      {"attributes win, also when empty",
       inference_any({"m1"}, "3/1k"),
       {{"model", ""}, {"price", "9"}},
       "",
       "9",
       "model bio",
       "serving",
       "blob:model",
       "en",
       Json::array({"https://m.example"})},
      {"inference profile without models",
       inference_any({}, ""),
       {},
       "",
       "",
       "model bio",
       "serving",
       "blob:model",
       "en",
       Json::array({"https://m.example"})},
      {"malformed person bytes: no profile, no fallback",
       any_of("quorvel.v1/person", "\xff\xff\xff"),
       {},
       "",
       "",
       "",
       "",
       "",
       "",
       Json::array()},
      {"malformed inference bytes",
       any_of("quorvel.v1/model.llm", "\x0a\x05zz"),
       {},
       "",
       "",
       "",
       "",
       "",
       "",
       Json::array()},
      {"another type URL contributes nothing",
       any_of("quorvel.v1/text", inference_any({"m1"}, "1").value()),
       {},
       "",
       "",
       "",
       "",
       "",
       "",
       Json::array()},
      {"type URL compared exactly",
       any_of("quorvel.v1/Person", person_any().value()),
       {},
       "",
       "",
       "",
       "",
       "",
       "",
       Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mesh::Entity e = base_entity();
    // mutable_profile() creates the profile if there is none, so it may be called only for a row
    // that has one; otherwise the entity would carry an empty profile.
    if (c.profile) *e.mutable_profile() = *c.profile;
    for (const auto& [key, value] : c.attributes) add_attr(e, key, value);
    const Json view = app::state::node_user_entries_json(e);
    EXPECT_EQ(view["model"], c.model);
    EXPECT_EQ(view["price"], c.price);
    EXPECT_EQ(view["bio"], c.bio);
    EXPECT_EQ(view["statusText"], c.status_text);
    EXPECT_EQ(view["avatar"], c.avatar);
    EXPECT_EQ(view["locale"], c.locale);
    EXPECT_EQ(view["links"], c.links);
    // A profile that is refused or does not decode must neither drop a member nor add one.
    EXPECT_EQ(view.size(), kMemberOrder.size());
  }
}

// Unlike the view, which shows empty members for a foreign profile, the unpackers return an error
// with the wanted and the found type URL. The second call passes well-formed person bytes, so the
// URL alone is the reason for the refusal.
TEST(NodeUserEntries, UnpackersNameTheMismatch) {
  const auto wrong = app::state::unpack_person_profile(any_of("quorvel.v1/text", ""));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().description, "type_url mismatch: want quorvel.v1/person, got quorvel.v1/text");
  const auto model = app::state::unpack_inference_profile(person_any());
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error().description, "type_url mismatch: want quorvel.v1/model.llm, got quorvel.v1/person");
}

TEST(NodeUserEntries, ListKeepsTheNodesOrder) {
  mesh::EntityList list;
  // An empty list must give an empty array, not null.
  EXPECT_EQ(app::state::node_user_entries_json(list), Json::array());
  // The ids are neither ascending nor descending, so sorting in either direction would be noticed.
  for (const char* id : {"\x02", "\x01", "\x03"}) {
    mesh::Entity* e = list.add_entities();
    e->set_entity_id(id);
  }
  const Json views = app::state::node_user_entries_json(list);
  ASSERT_EQ(views.size(), 3U);
  EXPECT_EQ(views[0]["id"], "02");
  EXPECT_EQ(views[1]["id"], "01");
  EXPECT_EQ(views[2]["id"], "03");
}

}  // namespace
