/*
 * Checks how base::json reads and writes enumerations, variants and records that are described by
 * json_spec overloads. The sample types come first, each with an overload chosen by its
 * std::type_identity argument; the overloads sit in the namespace of their types so that
 * argument-dependent lookup finds them from the library's templates. The tests then send the same
 * kinds of input down three paths: directly from text, from a parsed Json value, and from buffered
 * content. These paths differ in what they accept and in whether an error carries a position, so
 * the tables compare whole error messages.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_enum.hpp"

// Enumerations of every kind the application describes: words, internally tagged (standalone,
// as a member, flattened), untagged, and a record flattened into another.
namespace json_enum_test {

namespace json = base::json;
using base::Json;

enum class Policy { Never, OnRequest, UnlessTrusted, Auto, Full };
enum class Phase { Pre, Post };
enum class Lone { Only };

// The static is built on the first call, so the returned reference stays valid for later ones. The
// order of the words is the order in which the error message for an unknown word lists them.
const json::UnitEnumSpec& json_spec(std::type_identity<Policy>) {
  static const json::UnitEnumSpec spec =
      json::unit_enum<Policy>("Policy", {
                                            {Policy::Never, "never"},
                                            {Policy::OnRequest, "on-request"},
                                            {Policy::UnlessTrusted, "unless-trusted"},
                                            {Policy::Auto, "auto"},
                                            {Policy::Full, "full"},
                                        });
  return spec;
}

// Two words, so the error reads "expected `a` or `b`" instead of "expected one of".
const json::UnitEnumSpec& json_spec(std::type_identity<Phase>) {
  static const json::UnitEnumSpec spec =
      json::unit_enum<Phase>("Phase", {{Phase::Pre, "pre-execute"}, {Phase::Post, "post-execute"}});
  return spec;
}

// A single word, for the shortest form of the same error.
const json::UnitEnumSpec& json_spec(std::type_identity<Lone>) {
  static const json::UnitEnumSpec spec = json::unit_enum<Lone>("Lone", {{Lone::Only, "only"}});
  return spec;
}

// Internally tagged by "mode".
struct ToolAll {
  // Comparison lets the tests hold a whole ToolSelection against an expected one.
  bool operator==(const ToolAll&) const = default;
};
struct ToolAllow {
  std::vector<std::string> names;
  bool operator==(const ToolAllow&) const = default;
};
struct ToolDeny {
  std::vector<std::string> names;
  bool operator==(const ToolDeny&) const = default;
};
// A class of its own rather than an alias, so that it can have its own json_spec overload. A
// default-constructed one holds the first alternative, ToolAll, and AgentSpec relies on that when
// `tools` is missing.
struct ToolSelection : std::variant<ToolAll, ToolAllow, ToolDeny> {
  using variant::variant;
};

// The position in this list is also the variant's number, which buffered content may use as the
// tag: 0 is `all`, 1 is `allow`, 2 is `deny`. The capitalised second name appears in errors, as in
// `ToolSelection::Deny`.
const json::TaggedEnumSpec& json_spec(std::type_identity<ToolSelection>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<ToolSelection>(
      "ToolSelection", "mode", json::unit_variant<ToolAll>("all"),
      json::struct_variant<ToolAllow>("allow", "Allow", {json::field("names", &ToolAllow::names)}),
      json::struct_variant<ToolDeny>("deny", "Deny", {json::field("names", &ToolDeny::names)}));
  return spec;
}

struct AgentSpec {
  std::string name;
  ToolSelection tools;
  // An optional member may be null or missing without being marked as defaulted.
  std::optional<Policy> policy;
};

// A missing `tools` leaves the value that a default-constructed AgentSpec has, which is ToolAll. A
// missing `name` is an error.
const json::RecordSpec& json_spec(std::type_identity<AgentSpec>) {
  static const json::RecordSpec spec =
      json::record<AgentSpec>("AgentSpec", {
                                               json::field("name", &AgentSpec::name),
                                               json::field("tools", &AgentSpec::tools).defaulted(),
                                               json::field("policy", &AgentSpec::policy),
                                           });
  return spec;
}

// A transport flattened into a server entry, with an alias.
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};
struct Http {
  std::string url;
  std::map<std::string, std::string> headers;
};
// Two shapes that share no key besides the tag, so keys of the other shape can turn up as
// strangers.
struct Transport : std::variant<Stdio, Http> {
  using variant::variant;
};
struct ServerEntry {
  Transport transport;
  // This initializer is what a missing `enabled` reads as. An explicit null is still an error.
  bool enabled = true;
  std::optional<std::string> authorize_url;
  std::optional<std::uint64_t> timeout_secs;
};

const json::TaggedEnumSpec& json_spec(std::type_identity<Transport>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<Transport>(
      "Transport", "type",
      json::struct_variant<Stdio>(
          "stdio", "Stdio",
          {json::field("command", &Stdio::command), json::field("args", &Stdio::args).defaulted(),
           json::field("env", &Stdio::env).defaulted()}),
      json::struct_variant<Http>(
          "http", "Http",
          {json::field("url", &Http::url), json::field("headers", &Http::headers).defaulted()}));
  return spec;
}

// The transport is flattened first, so its tag and keys lead the written object. The name given
// here, not the C++ one, appears in errors. `login_url` is accepted on reading, but the member is
// written as `authorize_url`, and giving both keys counts as a duplicate.
const json::RecordSpec& json_spec(std::type_identity<ServerEntry>) {
  static const json::RecordSpec spec = json::record<ServerEntry>(
      "McpServerEntry", {
                            json::flatten(&ServerEntry::transport),
                            json::field("enabled", &ServerEntry::enabled).defaulted(),
                            json::field("authorize_url", &ServerEntry::authorize_url).alias("login_url"),
                            json::field("timeout_secs", &ServerEntry::timeout_secs),
                        });
  return spec;
}

// A record flattened into another: the outer record claims its own keys first.
struct Request {
  std::uint32_t v = 0;
  std::string rid;
  std::string device;
  std::uint64_t ts = 0;
};
// Its JSON is one flat object: the keys of `request` stand beside `eph`.
struct Ticket {
  Request request;
  std::string eph;
};

const json::RecordSpec& json_spec(std::type_identity<Request>) {
  static const json::RecordSpec spec =
      json::record<Request>("Request", {
                                           json::field("v", &Request::v),
                                           json::field("rid", &Request::rid),
                                           json::field("device", &Request::device).defaulted(),
                                           json::field("ts", &Request::ts),
                                       });
  return spec;
}

// `eph` is claimed by the outer record, and the other keys are kept back for Request. Request's
// own errors therefore appear only once the object has been read to its end.
const json::RecordSpec& json_spec(std::type_identity<Ticket>) {
  static const json::RecordSpec spec = json::record<Ticket>("Ticket", {
                                                                          json::flatten(&Ticket::request),
                                                                          json::field("eph", &Ticket::eph),
                                                                      });
  return spec;
}

// Untagged: three record shapes tried in order.
struct InlineMember {
  std::string id;
  std::string prompt;
};
struct ExpertRef {
  std::string id;
  std::string expert;
};
struct AgentRef {
  std::string id;
  std::string agent;
};
// The order of the alternatives matters, because the first shape that fits wins.
struct Member : std::variant<InlineMember, ExpertRef, AgentRef> {
  using variant::variant;
};

// The `prompt` key is required, and its absence is what lets the next shape have a try. The same
// holds for `expert` in ExpertRef.
const json::RecordSpec& json_spec(std::type_identity<InlineMember>) {
  static const json::RecordSpec spec = json::record<InlineMember>(
      "InlineMember", {json::field("id", &InlineMember::id), json::field("prompt", &InlineMember::prompt)});
  return spec;
}
const json::RecordSpec& json_spec(std::type_identity<ExpertRef>) {
  static const json::RecordSpec spec = json::record<ExpertRef>(
      "ExpertRef", {json::field("id", &ExpertRef::id), json::field("expert", &ExpertRef::expert)});
  return spec;
}
const json::RecordSpec& json_spec(std::type_identity<AgentRef>) {
  static const json::RecordSpec spec = json::record<AgentRef>(
      "AgentRef", {json::field("id", &AgentRef::id), json::field("agent", &AgentRef::agent)});
  return spec;
}
// No shapes are listed here: they come from the variant's alternatives, each read through its own
// json_spec.
const json::UntaggedEnumSpec& json_spec(std::type_identity<Member>) {
  static const json::UntaggedEnumSpec spec = json::untagged_enum<Member>("Member");
  return spec;
}

// A variant holding a record described on its own, and a hand-written codec: a lenient scope
// that reads any value, unknown ones as none.
struct Note {
  std::string text;
};
// Has no members, so its JSON is the tag alone.
struct Ping {};
struct Event : std::variant<Note, Ping> {
  using variant::variant;
};

const json::RecordSpec& json_spec(std::type_identity<Note>) {
  static const json::RecordSpec spec = json::record<Note>("Note", {json::field("text", &Note::text)});
  return spec;
}
// The note variant reuses Note's own record, and the tag joins its keys in the same object:
// `{"kind":"note","text":"x"}`.
const json::TaggedEnumSpec& json_spec(std::type_identity<Event>) {
  static const json::TaggedEnumSpec spec = json::tagged_enum<Event>(
      "Event", "kind", json::newtype_variant<Note>("note"), json::unit_variant<Ping>("ping"));
  return spec;
}

// None stands for a missing, null or unknown scope alike.
enum class Scope { None, User, Project };

// Compares exactly, so `Project` with a capital gives None, and so does any value that is not a
// string. There is no failure result.
Scope scope_of(const Json& v) {
  if (v == "user") return Scope::User;
  if (v == "project") return Scope::Project;
  return Scope::None;
}

// Three functions in order: read from text, read from a parsed value, write. The value passes as
// an untyped pointer, so the casts must name the same type as this overload's argument.
const json::ValueOps& json_spec(std::type_identity<Scope>) {
  static const json::ValueOps ops{
      [](const json::ValueOps&, base::JsonReader& r, void* out) {
        // The whole value is read before it is judged, which moves the reader past unknown ones
        // too, even arrays or objects. False is left for text that cannot be read as JSON.
        Json v;
        if (!r.read_value(v)) return false;
        *static_cast<Scope*>(out) = scope_of(v);
        return true;
      },
      [](const json::ValueOps&, json::ValueCtx&, const Json& in, void* out) {
        *static_cast<Scope*>(out) = scope_of(in);
        // Reading from a value that is already parsed cannot fail, since unknown ones become None.
        return true;
      },
      [](const json::ValueOps&, base::JsonWriter& w, const void* in) {
        // There is no default label, so a new enumerator needs its own case here; without one the
        // function would end without returning a value.
        switch (*static_cast<const Scope*>(in)) {
          case Scope::User:
            return w.string("user");
          case Scope::Project:
            return w.string("project");
          case Scope::None:
            // Null reads back as None, so the round trip holds.
            return w.null();
        }
      },
  };
  return ops;
}

struct Profile {
  std::string id;
  Scope memory = Scope::None;
};

const json::RecordSpec& json_spec(std::type_identity<Profile>) {
  static const json::RecordSpec spec = json::record<Profile>(
      "Profile", {json::field("id", &Profile::id), json::field("memory", &Profile::memory).defaulted()});
  return spec;
}

// One table row: JSON input, and either `ok` or the full error message.
struct Case {
  std::string input;
  std::string expected;
};

// Turns a read into one string, so a table can mix inputs that succeed and inputs that fail. The
// decoded value is dropped; tests that need it call the parser themselves.
template <class T>
std::string text_outcome(std::string_view text) {
  auto r = json::parse_text<T>(text);
  return r ? "ok" : r.error().display();
}

// `source` Value reads a parsed value; Content reads the same as buffered content.
template <class T>
std::string value_outcome(std::string_view text, json::Source source = json::Source::Value) {
  // The two readers must match the two decoders. Content keeps repeated keys, which is how the
  // duplicate tag cases can be told apart from ordinary input. Text that cannot be read at all
  // gets its own prefix, so a typing error in a table is not taken for a decoding error.
  base::JsonReader reader(text);
  Json parsed;
  if (!(source == json::Source::Content ? reader.read_content(parsed) : reader.read_value(parsed))) {
    return "bad test input: " + reader.error().display();
  }
  auto r = source == json::Source::Content ? json::decode_content<T>(parsed) : json::decode_value<T>(parsed);
  return r ? "ok" : r.error().display();
}

TEST(JsonEnum, UnitEnumerationsReadTheirWords) {
  EXPECT_EQ(json::parse_text<Policy>("\"unless-trusted\""), Policy::UnlessTrusted);
  // A word may also be written as an object with that word as its single key and null as the
  // value.
  EXPECT_EQ(json::parse_text<Policy>(R"( {"auto" : null} )"), Policy::Auto);
  EXPECT_EQ(json::decode_value<Policy>(Json::parse(R"({"full":null})")), Policy::Full);
  // Buffered content also takes an empty object as the unit value. The tables below show text and
  // parsed values refusing the same input.
  EXPECT_EQ(json::decode_content<Policy>(Json::parse(R"({"auto":{}})")), Policy::Auto);
  EXPECT_EQ(json::encode(Policy::OnRequest), "\"on-request\"");

  const std::string five = "expected one of `never`, `on-request`, `unless-trusted`, `auto`, `full`";
  // Columns tell how far the reader had come. The first input is 16 characters long with its
  // quotes, and the error is at column 16, once the word is complete. For `{"auto":{}}` it is 8,
  // just past the colon.
  const std::vector<Case> text_cases = {
      {"\"unless_trusted\"", "unknown variant `unless_trusted`, " + five + " at line 1 column 16"},
      {"\"\"", "unknown variant ``, " + five + " at line 1 column 2"},
      {R"({"Auto":null})", "unknown variant `Auto`, " + five + " at line 1 column 7"},
      {"{}", "expected value at line 1 column 2"},
      {"[]", "expected value at line 1 column 1"},
      {"null", "expected value at line 1 column 1"},
      {R"({"auto":})", "expected value at line 1 column 9"},
      {R"({"auto":{}})", "invalid type: map, expected unit at line 1 column 8"},
      {R"({"auto":null,"full":null})", "expected value at line 1 column 12"},
      {R"({"auto":null)", "EOF while parsing an object at line 1 column 12"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_outcome<Policy>(c.input), c.expected) << c.input;

  // A parsed value has no position to report. The wording differs too: a null is "expected value"
  // from text, but "invalid type: null" here.
  const std::vector<Case> value_cases = {
      {"\"Full\"", "unknown variant `Full`, " + five},
      {R"({"auto":1})", "invalid type: integer `1`, expected unit"},
      {R"({"auto":{}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"auto":null,"full":null})", "invalid value: map, expected map with a single key"},
      {"3", "invalid type: integer `3`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[\"auto\"]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_outcome<Policy>(c.input), c.expected) << c.input;

  EXPECT_EQ(value_outcome<Phase>("\"post_execute\""),
            "unknown variant `post_execute`, expected `pre-execute` or `post-execute`");
  EXPECT_EQ(value_outcome<Lone>("\"x\""), "unknown variant `x`, expected `only`");
}

TEST(JsonEnum, TaggedEnumerationFindsItsTagAnywhere) {
  // A unit variant ignores the other keys, so `names` does no harm beside `all`.
  EXPECT_EQ(json::parse_text<ToolSelection>(R"({"mode":"all","names":["x"]})"), ToolSelection(ToolAll{}));
  EXPECT_EQ(json::parse_text<ToolSelection>(R"({"names":["read"],"mode":"allow"})"),
            ToolSelection(ToolAllow{{"read"}}));
  // In the array form the tag comes first and the variant's fields follow by position, here
  // `names` as the second element.
  EXPECT_EQ(json::parse_text<ToolSelection>(R"(["allow",["a","b"]])"), ToolSelection(ToolAllow{{"a", "b"}}));
  EXPECT_EQ(json::parse_text<ToolSelection>(R"(["all"])"), ToolSelection(ToolAll{}));
  // The tag is the number 1, which picks the second variant, `allow`. Only buffered content takes
  // numbers: the same object is refused below both as text and as a parsed value.
  EXPECT_EQ(json::decode_content<ToolSelection>(Json::parse(R"({"mode":1,"names":["a"]})")),
            ToolSelection(ToolAllow{{"a"}}));

  const std::string three = "expected one of `all`, `allow`, `deny`";
  // For the duplicate tag, column 20 is the closing quote of the second `mode`, so the error comes
  // before its value is read. The lengths in the array errors leave out the tag: `["deny"]` has
  // length 0 and `["all",1]` has length 1.
  const std::vector<Case> text_cases = {
      // Errors found while the object is buffered carry a position; errors of the variant read
      // from the buffer take the position of an enclosing reader, and have none at the top.
      {"{}", "missing field `mode` at line 1 column 2"},
      {R"({"mode":"all","mode":"deny"})", "duplicate field `mode` at line 1 column 20"},
      {R"({"mode":"Allow","names":[]})", "unknown variant `Allow`, " + three + " at line 1 column 15"},
      {R"({"mode":1,"names":["a"]})",
       "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {"[]", "missing field `mode` at line 1 column 2"},
      {"\"all\"",
       "invalid type: string \"all\", expected internally tagged enum ToolSelection at line 1 column 5"},
      {"null", "invalid type: null, expected internally tagged enum ToolSelection at line 1 column 4"},
      {R"({"mode":"deny"})", "missing field `names`"},
      {R"({"mode":"allow","names":[],"names":["a"]})", "duplicate field `names`"},
      {R"({"mode":"allow","names":[1]})", "invalid type: integer `1`, expected a string"},
      {R"(["deny"])", "invalid length 0, expected struct variant ToolSelection::Deny with 1 element"},
      {R"(["all",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["allow",[],[]])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& c : text_cases) EXPECT_EQ(text_outcome<ToolSelection>(c.input), c.expected) << c.input;

  // With three variants the highest index is 2, so 3 is out of range. A negative number is not
  // taken as an index at all and gets the type error instead.
  const std::vector<Case> content_cases = {
      {R"({"mode":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3"},
      {R"({"mode":-1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"mode":"all","mode":"deny"})", "duplicate field `mode`"},
      {R"({"mode":true})", "invalid type: boolean `true`, expected variant identifier"},
  };
  for (const auto& c : content_cases) {
    EXPECT_EQ(value_outcome<ToolSelection>(c.input, json::Source::Content), c.expected) << c.input;
  }
  EXPECT_EQ(value_outcome<ToolSelection>(R"({"mode":1})"),
            "invalid type: integer `1`, expected variant identifier");

  // The empty list is written out, because `names` is required when the text is read back.
  EXPECT_EQ(json::encode(ToolSelection(ToolDeny{})), R"({"mode":"deny","names":[]})");
  EXPECT_EQ(json::encode(ToolSelection(ToolAll{})), R"({"mode":"all"})");
}

TEST(JsonEnum, ErrorsInsideBufferedMembersTakeTheEnclosingPosition) {
  auto r = json::parse_text<AgentSpec>(R"({"name":"a","policy":"full"})");
  ASSERT_TRUE(r);
  // `tools` is missing from the input, so this is the default. It must not be mistaken for an
  // error about the tag.
  EXPECT_EQ(r->tools, ToolSelection(ToolAll{}));
  EXPECT_EQ(r->policy, Policy::Full);
  // The first error sits at column 35, the brace that closes `tools`. In the second row a blank
  // and the outer brace follow, and the column becomes 37. The variant read alone, with the same
  // missing field, has no position.
  const std::vector<Case> cases = {
      {R"({"name":"a","tools":{"mode":"deny"},"x":1})", "missing field `names` at line 1 column 35"},
      {R"({"name":"a","tools":{"mode":"deny"} })", "missing field `names` at line 1 column 37"},
      {R"({"name":"a","tools":null})",
       "invalid type: null, expected internally tagged enum ToolSelection at line 1 column 24"},
      {R"({"name":"a","policy":null})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<AgentSpec>(c.input), c.expected) << c.input;
}

TEST(JsonEnum, FlattenedTaggedEnumerationAndAlias) {
  // `url` belongs to the other variant and is ignored here, as an unknown key would be.
  auto stdio =
      json::decode_value<ServerEntry>(Json::parse(R"({"command":"ls","type":"stdio","url":"ignored"})"));
  ASSERT_TRUE(stdio) << stdio.error().display();
  ASSERT_TRUE(std::holds_alternative<Stdio>(stdio->transport));
  EXPECT_EQ(std::get<Stdio>(stdio->transport).command, "ls");
  EXPECT_TRUE(stdio->enabled);
  // The order is fixed by the descriptions, not by the input: tag, the variant's fields, then the
  // outer fields. Empty containers and unset optionals are written as well.
  EXPECT_EQ(
      json::encode(*stdio),
      R"({"type":"stdio","command":"ls","args":[],"env":{},"enabled":true,"authorize_url":null,"timeout_secs":null})");

  // The tag may be the variant's number: the remaining keys are buffered content.
  auto http = json::decode_value<ServerEntry>(
      Json::parse(R"({"type":1,"url":"u","login_url":"l","timeout_secs":null})"));
  ASSERT_TRUE(http) << http.error().display();
  EXPECT_EQ(std::get<Http>(http->transport).url, "u");
  EXPECT_EQ(http->authorize_url, "l");

  const std::string two = "expected `stdio` or `http`";
  // The second row has no `type` because the outer record has claimed `enabled` and nothing is
  // left for the transport. Number 2 is one past the last of the two variants. The duplicate is
  // reported under the main name, although the alias came first.
  const std::vector<Case> value_cases = {
      {R"({"type":"http"})", "missing field `url`"},
      {R"({"enabled":false})", "missing field `type`"},
      {R"({"type":"Stdio","command":"x"})", "unknown variant `Stdio`, " + two},
      {R"({"type":2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"type":"http","url":"u","login_url":"a","authorize_url":"b"})", "duplicate field `authorize_url`"},
      {R"({"type":"http","url":"u","enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"stdio","command":"x","args":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"stdio","command":"x","env":{"A":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"http","url":"u","timeout_secs":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {R"(["stdio","x"])", "invalid type: sequence, expected struct McpServerEntry"},
  };
  for (const auto& c : value_cases) EXPECT_EQ(value_outcome<ServerEntry>(c.input), c.expected) << c.input;

  EXPECT_EQ(text_outcome<ServerEntry>(R"({"enabled":false,"command":"x","type":"stdio"})"), "ok");
  // The object is 15 characters long, so the position is its closing brace; the blank after it is
  // not counted.
  EXPECT_EQ(text_outcome<ServerEntry>(R"({"type":"http"} )"), "missing field `url` at line 1 column 15");
  // Column 0 means that the array is refused on sight, before its bracket is consumed.
  EXPECT_EQ(text_outcome<ServerEntry>("[]"),
            "invalid type: sequence, expected struct McpServerEntry at line 1 column 0");

  // A transport on its own also has the array form, tag first.
  EXPECT_EQ(value_outcome<Transport>(R"(["http"])"),
            "invalid length 0, expected struct variant Transport::Http with 2 elements");
  // `env` is left out. It is defaulted, so a short array is accepted as long as the missing
  // elements at the end have defaults; `["http"]` above fails because `url` has none.
  auto array = json::decode_value<Transport>(Json::parse(R"(["stdio","ls",[]])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(std::get<Stdio>(*array).command, "ls");
  // Four elements follow the tag where the variant has three fields.
  EXPECT_EQ(value_outcome<Transport>(R"(["stdio","ls",[],{},1])"),
            "invalid length 4, expected 3 elements in sequence");
}

TEST(JsonEnum, FlattenedRecordTakesTheKeysLeftOver) {
  // `zz` belongs to neither record. It is passed over with its nested value, and the keys around
  // it still reach their members.
  auto r = json::parse_text<Ticket>(R"({"v":1,"rid":"r","zz":[1,{"a":2}],"ts":5,"eph":"e"})");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->request.v, 1u);
  EXPECT_EQ(r->request.device, "");
  EXPECT_EQ(r->eph, "e");
  // The flattened keys come first, as in the description, and `device` is written even though the
  // input left it out.
  EXPECT_EQ(json::encode(*r), R"({"v":1,"rid":"r","device":"","ts":5,"eph":"e"})");

  // `{"v":1}` lacks `rid` and `ts` too, yet the outer record's own missing key is reported first.
  // A repeated `eph` is caught at its second key, column 16, while a repeated `rid` is found when
  // Request is read from the kept keys, so it carries the object's last column, 44.
  const std::vector<Case> cases = {
      {R"({"v":1})", "missing field `eph` at line 1 column 7"},
      {R"({"eph":"e","rid":"r"})", "missing field `v` at line 1 column 21"},
      {R"({"eph":"e","v":1,"rid":"a","rid":"b","ts":1})", "duplicate field `rid` at line 1 column 44"},
      {R"({"eph":"e","v":"1","rid":"a","ts":1})",
       "invalid type: string \"1\", expected u32 at line 1 column 36"},
      {R"({"eph":"e","eph":"f"})", "duplicate field `eph` at line 1 column 16"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_outcome<Ticket>(c.input), c.expected) << c.input;
}

TEST(JsonEnum, UntaggedEnumerationTriesShapesInOrder) {
  // InlineMember is tried first and fails for want of `prompt`; ExpertRef then fits.
  auto expert = json::parse_text<Member>(R"({"id":"a","expert":"e"})");
  ASSERT_TRUE(expert);
  EXPECT_EQ(std::get<ExpertRef>(*expert).expert, "e");
  // This object would also fit AgentRef, but unknown keys do not count against a shape, so
  // InlineMember, being earlier, takes it.
  auto first_fit = json::decode_value<Member>(Json::parse(R"({"id":"a","agent":"x","prompt":"p"})"));
  ASSERT_TRUE(first_fit);
  EXPECT_TRUE(std::holds_alternative<InlineMember>(*first_fit));
  // Nothing in the output names the variant; the key `agent` is what identifies it on reading.
  EXPECT_EQ(json::encode(Member(AgentRef{"a", "x"})), R"({"id":"a","agent":"x"})");

  // The message does not say why the single shapes failed. Here `id` alone is not enough for any
  // of the three.
  EXPECT_EQ(text_outcome<Member>(R"({"id":"a"})"), "data did not match any variant of untagged enum Member");
  EXPECT_EQ(value_outcome<Member>("null"), "data did not match any variant of untagged enum Member");
  // Broken JSON is reported as such, with a position, and not as a failed match.
  EXPECT_EQ(text_outcome<Member>(R"({"id":)"), "EOF while parsing a value at line 1 column 6");

  // In a list the failing element's error gets the list's position.
  EXPECT_EQ(text_outcome<std::vector<Member>>(R"([{"id":"a","agent":"x"}, 5 ])"),
            "data did not match any variant of untagged enum Member at line 1 column 28");
  EXPECT_EQ(text_outcome<std::vector<Member>>(R"([5, {"id":"a","agent":"x"}])"),
            "data did not match any variant of untagged enum Member at line 1 column 4");
}

TEST(JsonEnum, NewtypeVariantAndHandWrittenCodec) {
  // The tag comes after the note's own key, so that key has to be kept until the variant is known.
  // Writing puts the tag first.
  auto note = json::parse_text<Event>(R"({"text":"x","kind":"note"})");
  ASSERT_TRUE(note);
  EXPECT_EQ(std::get<Note>(*note).text, "x");
  EXPECT_EQ(json::encode(*note), R"({"kind":"note","text":"x"})");
  EXPECT_EQ(json::encode(Event(Ping{})), R"({"kind":"ping"})");
  // The missing field is one of Note's, found while it is read from the buffer, hence no position
  // at the top level.
  EXPECT_EQ(text_outcome<Event>(R"({"kind":"note"})"), "missing field `text`");
  EXPECT_EQ(value_outcome<Event>(R"({"kind":"note","text":1})"),
            "invalid type: integer `1`, expected a string");

  // A wrong case, a number and a null all read as None, and the record around them still succeeds.
  for (const char* lenient :
       {R"({"id":"a","memory":"Project"})", R"({"id":"a","memory":7})", R"({"id":"a","memory":null})"}) {
    auto r = json::parse_text<Profile>(lenient);
    ASSERT_TRUE(r) << lenient;
    EXPECT_EQ(r->memory, Scope::None) << lenient;
  }
  auto project = json::decode_value<Profile>(Json::parse(R"({"id":"a","memory":"project"})"));
  ASSERT_TRUE(project);
  EXPECT_EQ(project->memory, Scope::Project);
  // `memory` is written as null rather than left out.
  EXPECT_EQ(json::encode(Profile{"a", Scope::None}), R"({"id":"a","memory":null})");
}

}  // namespace json_enum_test
