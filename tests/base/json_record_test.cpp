#include "base/json_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"

// Records of the kinds the application describes: required, optional and defaulted members,
// nested records, byte strings, records defaulted as a whole, an array form whose required member
// stands after defaulted ones.
namespace json_record_test {

namespace json = base::json;
using base::Json;

struct Kdf {
  std::string alg;
  std::uint32_t m = 0, t = 0, p = 0;
  base::Bytes salt;
  bool operator==(const Kdf&) const = default;
};

struct VaultMeta {
  std::uint32_t version = 0;
  Kdf kdf;
  base::Bytes verifier;
  base::Bytes wrapped_vk;
  std::optional<base::Bytes> recovery_vk;
  bool operator==(const VaultMeta&) const = default;
};

const json::RecordSpec& json_spec(std::type_identity<Kdf>) {
  static const json::RecordSpec spec = json::record<Kdf>("Kdf", {
                                                                    json::field("alg", &Kdf::alg),
                                                                    json::field("m", &Kdf::m),
                                                                    json::field("t", &Kdf::t),
                                                                    json::field("p", &Kdf::p),
                                                                    json::field("salt", &Kdf::salt),
                                                                });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<VaultMeta>) {
  static const json::RecordSpec spec =
      json::record<VaultMeta>("VaultMeta", {
                                               json::field("version", &VaultMeta::version),
                                               json::field("kdf", &VaultMeta::kdf),
                                               json::field("verifier", &VaultMeta::verifier),
                                               json::field("wrapped_vk", &VaultMeta::wrapped_vk),
                                               json::field("recovery_vk", &VaultMeta::recovery_vk),
                                           });
  return spec;
}

// Required members at positions 0 and 4, defaulted and optional ones between and after them.
struct Share {
  std::string local_id;
  std::string mode = "nat";
  std::vector<std::string> links;
  std::optional<std::string> pkarr_url;
  std::string model;
  bool require_grant = true;
  std::uint32_t concurrency = 4;
  std::optional<std::uint32_t> pid;
  bool operator==(const Share&) const = default;
};

const json::RecordSpec& json_spec(std::type_identity<Share>) {
  static const json::RecordSpec spec =
      json::record<Share>("Share", {
                                       json::field("localId", &Share::local_id),
                                       json::field("mode", &Share::mode).defaulted(),
                                       json::field("links", &Share::links).defaulted(),
                                       json::field("pkarrUrl", &Share::pkarr_url),
                                       json::field("model", &Share::model),
                                       json::field("requireGrant", &Share::require_grant).defaulted(),
                                       json::field("concurrency", &Share::concurrency).defaulted(),
                                       json::field("pid", &Share::pid),
                                   });
  return spec;
}

// Defaulted as a whole, from a factory whose values differ from the member initializers.
struct ModelCfg {
  std::string mode = "zel";
  std::string base_url;
  bool operator==(const ModelCfg&) const = default;
};

struct Settings {
  bool enabled = false;
  std::uint16_t port = 0;
  std::string token;
  ModelCfg model;
  bool im = false;
  bool operator==(const Settings&) const = default;
};

Settings default_settings() {
  Settings s;
  s.enabled = true;
  s.token = "auto";
  return s;
}

const json::RecordSpec& json_spec(std::type_identity<ModelCfg>) {
  static const json::RecordSpec spec = json::record<ModelCfg>("ModelCfg",
                                                              {
                                                                  json::field("mode", &ModelCfg::mode),
                                                                  json::field("baseUrl", &ModelCfg::base_url),
                                                              })
                                           .defaulted();
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<Settings>) {
  static const json::RecordSpec spec = json::record<Settings>("Settings",
                                                              {
                                                                  json::field("enabled", &Settings::enabled),
                                                                  json::field("port", &Settings::port),
                                                                  json::field("token", &Settings::token),
                                                                  json::field("model", &Settings::model),
                                                                  json::field("im", &Settings::im),
                                                              })
                                           .defaulted(&default_settings);
  return spec;
}

// Every other member type, and members the writer leaves out.
struct Misc {
  std::int64_t mute = 0;
  std::uint64_t count = 0;
  std::map<std::string, std::string> env;
  Json extra;
  std::vector<std::string> groups;
  std::optional<std::string> ws;
  bool operator==(const Misc&) const = default;
};

const json::RecordSpec& json_spec(std::type_identity<Misc>) {
  static const json::RecordSpec spec =
      json::record<Misc>("Misc", {
                                     json::field("mute", &Misc::mute).defaulted(),
                                     json::field("count", &Misc::count).defaulted(),
                                     json::field("env", &Misc::env).defaulted(),
                                     json::field("extra", &Misc::extra).defaulted(),
                                     json::field("groups", &Misc::groups).defaulted().omit_if_default(),
                                     json::field("ws", &Misc::ws).omit_if_default(),
                                 });
  return spec;
}

template <class T>
std::string text_outcome(std::string_view text) {
  auto r = json::parse_text<T>(text);
  return r ? "ok" : r.error().display();
}

template <class T>
std::string value_outcome(std::string_view text) {
  auto parsed = base::parse_json_text(text, base::decode_json_value);
  if (!parsed) return "bad test input: " + parsed.error().display();
  auto r = json::decode_value<T>(*parsed);
  return r ? "ok" : r.error().display();
}

struct Case {
  std::string input;
  std::string expected;
};

constexpr const char* kKdf = R"({"alg":"argon2id","m":65536,"t":3,"p":1,"salt":[1,2]})";

std::string vault_with(const std::string& extra) {
  return std::string(R"({"version":1,"kdf":)") + kKdf + R"(,"verifier":[7],"wrapped_vk":[8])" + extra + "}";
}

TEST(JsonRecord, KeyFormReadsMembersInAnyOrder) {
  auto r = json::parse_text<VaultMeta>(vault_with(""));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->kdf.alg, "argon2id");
  EXPECT_EQ(r->kdf.salt, (base::Bytes{1, 2}));
  EXPECT_FALSE(r->recovery_vk);
  EXPECT_EQ(json::parse_text<VaultMeta>(vault_with(R"(,"recovery_vk":null)")), r);
  auto with_recovery = json::parse_text<VaultMeta>(vault_with(R"(,"recovery_vk":[])"));
  ASSERT_TRUE(with_recovery);
  EXPECT_EQ(with_recovery->recovery_vk, base::Bytes{});

  // Reordered keys, an escaped key, undeclared keys of any shape, surrounding whitespace.
  auto reordered = json::parse_text<VaultMeta>(
      " \r\n\t{\"wrapped_vk\":[8],\"junk\":{\"a\":[1,{\"b\":null}]},\"verifier\":[7],\"\\u0076ersion\":1,"
      "\"Version\":9,\"kdf\":{\"salt\":[1,2],\"p\":1,\"t\":3,\"m\":65536,\"alg\":\"argon2id\"},\"junk\":1} "
      "\n");
  ASSERT_TRUE(reordered) << reordered.error().display();
  EXPECT_EQ(*reordered, *r);

  // An undeclared key's value may nest far beyond the nesting budget.
  std::string deep =
      "{\"junk\":" + std::string(5000, '[') + std::string(5000, ']') + "," + vault_with("").substr(1);
  EXPECT_TRUE(json::parse_text<VaultMeta>(deep));
}

TEST(JsonRecord, TextErrorsFollowTheReaderPosition) {
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"null", "invalid type: null, expected struct VaultMeta at line 1 column 4"},
      {"5", "invalid type: integer `5`, expected struct VaultMeta at line 1 column 1"},
      {"\"a\\\"b\"", "invalid type: string \"a\\\"b\", expected struct VaultMeta at line 1 column 6"},
      {"true", "invalid type: boolean `true`, expected struct VaultMeta at line 1 column 4"},
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\n}", "missing field `version` at line 2 column 1"},
      {std::string(R"({"version":1,"kdf":)") + kKdf + "}", "missing field `verifier` at line 1 column 73"},
      {R"({"kdf":{"alg":"a","m":1,"t":1,"p":1}})", "missing field `salt` at line 1 column 36"},
      {R"({"version":1,"version":2})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":1,"version" :2})", "duplicate field `version` at line 1 column 23"},
      {R"({"version":4294967295,"version":"x"})", "duplicate field `version` at line 1 column 31"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 14"},
      {R"({"version":1e2})", "invalid type: floating point `100.0`, expected u32 at line 1 column 14"},
      {R"({"version":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 13"},
      {R"({"version":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 31"},
      {R"({"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 14"},
      {R"({"version":[1]})", "invalid type: sequence, expected u32 at line 1 column 11"},
      {R"({"version":{}})", "invalid type: map, expected u32 at line 1 column 11"},
      {R"({"verifier":"AAEC"})", "invalid type: string \"AAEC\", expected a sequence at line 1 column 18"},
      {R"({"verifier":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"verifier":[0,256]})", "invalid value: integer `256`, expected u8 at line 1 column 18"},
      {R"({"verifier":[-1]})", "invalid value: integer `-1`, expected u8 at line 1 column 15"},
      {R"({"verifier":[1.5]})", "invalid type: floating point `1.5`, expected u8 at line 1 column 16"},
      {R"({"kdf":{"alg":null}})", "invalid type: null, expected a string at line 1 column 18"},
      {R"({"kdf":{"alg":"a","m":"65536"}})",
       "invalid type: string \"65536\", expected u32 at line 1 column 29"},
      {R"({"kdf":5})", "invalid type: integer `5`, expected struct Kdf at line 1 column 8"},
      {R"({"version":1,})", "trailing comma at line 1 column 14"},
      {R"({"version" 1})", "expected `:` at line 1 column 12"},
      {R"({"version":tru})", "expected ident at line 1 column 15"},
      // The array form: a short array fails at the first member without a default, a long one at
      // the first element too many.
      {"[]", "invalid length 0, expected struct VaultMeta with 5 elements at line 1 column 2"},
      {"[1]", "invalid length 1, expected struct VaultMeta with 5 elements at line 1 column 3"},
      {R"({"kdf":["a",1,2,3]})", "invalid length 4, expected struct Kdf with 5 elements at line 1 column 18"},
      {R"([1,["a",1,2,3,[]],[],[],null,5])", "trailing characters at line 1 column 30"},
      {R"([1,["a",1,2,3,[]],[],[],null,])", "trailing comma at line 1 column 30"},
      {R"([1,["a",1,2,3,[]],[],[],[] 5])", "trailing characters at line 1 column 28"},
      {R"([1,["a",1,2,3,[]],[],[] []])", "expected `,` or `]` at line 1 column 25"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<VaultMeta>(c.input), c.expected) << c.input;
}

TEST(JsonRecord, TrailingBytesAfterTheRecord) {
  const std::string record = vault_with("");
  EXPECT_EQ(text_outcome<VaultMeta>(record + " \t\r\n"), "ok");
  EXPECT_EQ(text_outcome<VaultMeta>(record + "\f"), "trailing characters at line 1 column 106");
  EXPECT_EQ(text_outcome<VaultMeta>(record + "\n {}"), "trailing characters at line 2 column 2");
  auto bytes = json::parse_bytes<VaultMeta>(base::as_bytes(record + "\xC2\xA0"));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().display(), "trailing characters at line 1 column 106");
}

TEST(JsonRecord, ArrayFormFillsDefaultsUntilARequiredMember) {
  auto full = json::parse_text<Share>(R"(["id","lan",["l"],"pk","m",false,0,7])");
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(*full, (Share{"id", "lan", {"l"}, "pk", "m", false, 0, 7}));
  auto shortest = json::parse_text<Share>(R"(["id","nat",[],null,"m"])");
  ASSERT_TRUE(shortest) << shortest.error().display();
  EXPECT_EQ(*shortest, (Share{"id", "nat", {}, std::nullopt, "m", true, 4, std::nullopt}));

  const std::vector<Case> text_cases = {
      {"[]", "invalid length 0, expected struct Share with 8 elements at line 1 column 2"},
      {R"(["id"])", "invalid length 4, expected struct Share with 8 elements at line 1 column 6"},
      {R"(["id","nat",[],null])",
       "invalid length 4, expected struct Share with 8 elements at line 1 column 20"},
      {R"(["id","nat",[],null,"m",true,4,null,1])", "trailing characters at line 1 column 37"},
      {R"({"localId":"a"})", "missing field `model` at line 1 column 15"},
      {R"({"localId":"a","model":"m","mode":null})",
       "invalid type: null, expected a string at line 1 column 38"},
      {R"({"localId":"a","model":"m","pid":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 43"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_outcome<Share>(c.input), c.expected) << c.input;

  const std::vector<Case> value_cases = {
      {"[]", "invalid length 0, expected struct Share with 8 elements"},
      {R"(["id","nat",[],null])", "invalid length 4, expected struct Share with 8 elements"},
      {R"(["id","nat",[],null,"m",true,4,null,1])", "invalid length 9, expected fewer elements in array"},
      {R"(["id","nat",[],null,"m",true,4,null])", "ok"},
      {R"({"localId":"a"})", "missing field `model`"},
      {R"({"model":"m","localId":"a","pkarrUrl":null,"pid":null})", "ok"},
      {R"({"localId":"a","model":"m","requireGrant":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"localId":"a","model":"m","concurrency":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"localId":"a","model":"m","concurrency":-5})", "invalid value: integer `-5`, expected u32"},
      {"null", "invalid type: null, expected struct Share"},
      {"\"x\"", "invalid type: string \"x\", expected struct Share"},
      {"false", "invalid type: boolean `false`, expected struct Share"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Share"},
      {"-3", "invalid type: integer `-3`, expected struct Share"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_outcome<Share>(c.input), c.expected) << c.input;

  // Null is the absence of an optional member only; a default applies only to an absent key.
  auto optional_null =
      json::parse_text<Share>(R"({"localId":"a","model":"m","pkarrUrl":null,"concurrency":0})");
  ASSERT_TRUE(optional_null);
  EXPECT_FALSE(optional_null->pkarr_url);
  EXPECT_EQ(optional_null->concurrency, 0u);
}

TEST(JsonRecord, RecordDefaultedAsAWhole) {
  const Settings defaults = default_settings();
  for (const char* empty : {"{}", "[]", " [ ] "}) {
    auto r = json::parse_text<Settings>(empty);
    ASSERT_TRUE(r) << empty;
    EXPECT_EQ(*r, defaults) << empty;
  }
  auto first_only = json::parse_text<Settings>("[false]");
  ASSERT_TRUE(first_only);
  Settings expected = defaults;
  expected.enabled = false;
  EXPECT_EQ(*first_only, expected);

  // A nested record present but incomplete takes its own defaults.
  auto nested = json::parse_text<Settings>(R"({"model":{"mode":"openai"},"token":""})");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->model, (ModelCfg{"openai", ""}));
  EXPECT_EQ(nested->token, "");
  EXPECT_TRUE(nested->enabled);

  const std::vector<Case> cases = {
      {R"({"port":65535})", "ok"},
      {R"({"port":65536})", "invalid value: integer `65536`, expected u16 at line 1 column 13"},
      {R"({"port":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 10"},
      {R"({"port":8e1})", "invalid type: floating point `80.0`, expected u16 at line 1 column 11"},
      {R"({"model":null})", "invalid type: null, expected struct ModelCfg at line 1 column 13"},
      {R"({"model":["a","b","c"]})", "trailing characters at line 1 column 19"},
      {R"({"enabled":null})", "invalid type: null, expected a boolean at line 1 column 15"},
      {R"({"port":1,"port":2})", "duplicate field `port` at line 1 column 16"},
      {R"([true,1,"t",{},false,1])", "trailing characters at line 1 column 22"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Settings>(c.input), c.expected) << c.input;
  EXPECT_EQ(value_outcome<Settings>(R"({"model":["a","b","c"]})"),
            "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(value_outcome<Settings>(R"([true,1,"t",{},false,1])"),
            "invalid length 6, expected fewer elements in array");
}

TEST(JsonRecord, NestingCountsTheRecordItself) {
  // The record's object is the first level; a generic member may fill the rest of the budget.
  auto with_extra = [](int depth) {
    return "{\"extra\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_EQ(text_outcome<Misc>(with_extra(126)), "ok");
  EXPECT_EQ(text_outcome<Misc>(with_extra(127)), "recursion limit exceeded at line 1 column 136");
}

TEST(JsonRecord, OtherMemberTypes) {
  auto r = json::parse_text<Misc>(
      R"({"mute":-1,"count":18446744073709551615,"env":{"b":"1","a":"2","b":"3"},"extra":{"k":[1,"x"]}})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->mute, -1);
  EXPECT_EQ(r->count, 18446744073709551615u);
  EXPECT_EQ(r->env, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  EXPECT_EQ(r->extra.dump(), R"({"k":[1,"x"]})");

  const std::vector<Case> cases = {
      {R"({"mute":9223372036854775807})", "ok"},
      {R"({"mute":-9223372036854775808})", "ok"},
      {R"({"mute":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27"},
      {R"({"mute":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 11"},
      {R"({"count":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 11"},
      {R"({"env":{"a":1}})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"({"env":[]})", "invalid type: sequence, expected a map at line 1 column 7"},
      {R"({"groups":["a",null]})", "invalid type: null, expected a string at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Misc>(c.input), c.expected) << c.input;
}

TEST(JsonRecord, WritersLayOutMembersInDeclarationOrder) {
  VaultMeta meta{1, Kdf{"argon2id", 65536, 3, 1, {1, 2}}, {}, {9}, std::nullopt};
  EXPECT_EQ(json::encode(meta), R"({"version":1,"kdf":{"alg":"argon2id","m":65536,"t":3,"p":1,"salt":[1,2]},)"
                                R"("verifier":[],"wrapped_vk":[9],"recovery_vk":null})");
  EXPECT_EQ(json::encode(meta, base::JsonLayout::Pretty),
            "{\n"
            "  \"version\": 1,\n"
            "  \"kdf\": {\n"
            "    \"alg\": \"argon2id\",\n"
            "    \"m\": 65536,\n"
            "    \"t\": 3,\n"
            "    \"p\": 1,\n"
            "    \"salt\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"verifier\": [],\n"
            "  \"wrapped_vk\": [\n"
            "    9\n"
            "  ],\n"
            "  \"recovery_vk\": null\n"
            "}");
  for (auto layout : {base::JsonLayout::Compact, base::JsonLayout::Pretty}) {
    EXPECT_EQ(json::parse_text<VaultMeta>(json::encode(meta, layout)), meta);
  }

  // Keys left out when they hold their default; strings escaped only where JSON needs it.
  Misc misc;
  misc.extra = Json::parse(R"({"z":[],"a":{}})");
  misc.env = {{"tab\there", "a/b \x01 \xE4\xBD\xA0"}};
  EXPECT_EQ(json::encode(misc, base::JsonLayout::Pretty),
            "{\n"
            "  \"mute\": 0,\n"
            "  \"count\": 0,\n"
            "  \"env\": {\n"
            "    \"tab\\there\": \"a/b \\u0001 \xE4\xBD\xA0\"\n"
            "  },\n"
            "  \"extra\": {\n"
            "    \"z\": [],\n"
            "    \"a\": {}\n"
            "  }\n"
            "}");
  misc.groups = {"g"};
  misc.ws = "";
  misc.count = 18446744073709551615u;
  misc.mute = -9223372036854775807 - 1;
  EXPECT_EQ(json::encode(misc),
            R"({"mute":-9223372036854775808,"count":18446744073709551615,"env":{"tab\there":"a/b \u0001 )"
            "\xE4\xBD\xA0"
            R"("},"extra":{"z":[],"a":{}},"groups":["g"],"ws":""})");
  EXPECT_EQ(json::to_value(misc)["ws"], "");
}

}  // namespace json_record_test
