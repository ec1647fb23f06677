// The stored forms of the records that the agent core and the MCP client define, as the agent
// application reads and writes them: tool outcomes and calls, the records carried inside events,
// form tables, agent definitions, connector entries, OAuth discovery documents and form payloads.
#include <gtest/gtest.h>

#include "agent/core/agent_profiles.hpp"
#include "agent/core/form_records.hpp"
#include "agent/core/pending_forms.hpp"
#include "agent/core/records.hpp"
#include "agent/core/tool_definition.hpp"
#include "agent/mcp/auth_metadata.hpp"
#include "agent/mcp/mcp_config.hpp"
#include "record_cases.hpp"

namespace agent::app {
namespace {

using record_cases::check;
using record_cases::Reader;
using record_cases::text_reader;
using record_cases::value_reader;

// A record's text reader over a whole document.
template <class T>
Reader parse_reader() {
  // Decodes straight from the text, so syntax errors, trailing characters and repeated keys are
  // still there to be reported.
  return [](const std::string& input) {
    return record_cases::written_or_error(base::json::parse_text<T>(input));
  };
}

// A record's reader of buffered content, as an event's members are read.
template <class T>
Reader content_reader() {
  // Parses to a base::Json value first and decodes that, so only the shape of the value can fail
  // here. Text that is not JSON would throw from parse() instead of giving an expected error.
  return [](const std::string& input) {
    return record_cases::written_or_error(base::json::decode_content<T>(base::Json::parse(input)));
  };
}

// The text of an outcome and its ok flag are separate: an error answer has ok false, while a
// dismissed question is a normal answer with ok true, and only its "dismissed" member tells the
// two kinds of answer apart.
TEST(ToolBuilders, OutcomesSpecsAndCalls) {
  // Compares the written JSON, so escaping and key order are checked as well as the members.
  const auto text = [](const ToolOutput& out) { return base::write_json_value(out.value); };
  EXPECT_EQ(text(json_error("")), R"({"error":""})");
  EXPECT_FALSE(json_error("").ok);
  EXPECT_EQ(text(json_error("mcp_resource_read: 'uri' is required")),
            R"({"error":"mcp_resource_read: 'uri' is required"})");
  EXPECT_EQ(text(json_error("a \"q\"\nb")), R"({"error":"a \"q\"\nb"})");
  EXPECT_EQ(text(question_dismissed_outcome("")), R"({"answers":{},"dismissed":true,"note":""})");
  EXPECT_TRUE(question_dismissed_outcome("").ok);
  EXPECT_EQ(text(question_dismissed_outcome("非交互回合，提问不可用（已自动忽略）")),
            R"({"answers":{},"dismissed":true,"note":"非交互回合，提问不可用（已自动忽略）"})");
  const ToolSpec spec = tool_spec_new("upload", "");
  EXPECT_EQ(spec.name, "upload");
  // A spec built without parameters still carries an object schema, not null or an empty value.
  EXPECT_EQ(base::write_json_value(spec.parameters), R"({"type":"object"})");
  EXPECT_EQ(spec.traits, ToolTraits{});
  EXPECT_FALSE(spec.user_interactive);
  EXPECT_EQ(tool_call_new("call-clock", "clock", base::Json::object()),
            (ToolCall{"call-clock", "clock", base::Json::object()}));
}

// Records inside events and requests: objects or the array of their members, every member written.
TEST(EventRecordForms, ObjectAndArrayForms) {
  // In array form members go by position and optional ones at the end may be left out: two
  // elements are enough for a ToolCall, with input read as null. With one element the required
  // name is missing, and the error gives the number of elements found against the full count.
  check(parse_reader<ToolCall>(),
        {
            {R"(["c1","shell"])", R"({"id":"c1","name":"shell","input":null})"},
            {R"(["c1","shell",{"cmd":"ls"}])", R"({"id":"c1","name":"shell","input":{"cmd":"ls"}})"},
            {R"(["c1"])", "!invalid length 1, expected struct ToolCall with 3 elements"},
            {R"({"name":"n"})", "!missing field `id`"},
        });
  // One list may mix both forms, and the output is always objects. Reading stops at the first bad
  // element: in the second case "b" lacks just `kind`, and that is reported although "c" lacks
  // more.
  check(
      content_reader<std::vector<FileRef>>(),
      {
          {R"([{"name":"a","path":"attachments/a","bytes":1,"kind":"text"},["b","attachments/b",2,"pdf"]])",
           R"([{"name":"a","path":"attachments/a","bytes":1,"kind":"text"},{"name":"b","path":"attachments/b","bytes":2,"kind":"pdf"}])"},
          {R"([{"name":"a","path":"p","bytes":1,"kind":"text"},{"name":"b","path":"p","bytes":1},{"name":"c"}])",
           "!missing field `kind`"},
          {R"([["a","p",1]])", "!invalid length 3, expected struct FileRef with 4 elements"},
          {R"({"name":"a"})", "!invalid type: map, expected a sequence"},
      });
  // The optional sent_as may be missing from the input but is written as null, so readers find
  // every key.
  check(content_reader<ImageRef>(),
        {
            {R"(["p","image/png",3])", R"({"path":"p","mime":"image/png","bytes":3,"sent_as":null})"},
            {R"(["p"])", "!invalid length 1, expected struct ImageRef with 4 elements"},
        });
  check(content_reader<AskOption>(),
        {
            {R"(["是"])", R"({"label":"是","description":""})"},
            {R"([])", "!invalid length 0, expected struct AskOption with 2 elements"},
        });
  // This needs the text reader: once the input has been parsed into a base::Json object, a
  // repeated key is gone and could not be reported.
  check(parse_reader<AskOption>(), {{R"({"label":"a","label":"b"})", "!duplicate field `label`"}});
  // A missing member is reported by name for an object and by length for an array, since an array
  // has no names to give.
  check(content_reader<AskQuestion>(),
        {
            {R"({"options":[]})", "!missing field `question`"},
            {R"(["q1","h"])", "!invalid length 2, expected struct AskQuestion with 6 elements"},
        });
  // No member of a section is required, so an empty object is a valid one and is written with all
  // its defaults.
  check(content_reader<FormSection>(), {
                                           {"{}", R"({"title":"","fields":[],"table":null})"},
                                           {R"(["概要"])", R"({"title":"概要","fields":[],"table":null})"},
                                       });
  // The unknown member "hint" is ignored and not written back, while the members left out appear
  // with their defaults.
  check(
      content_reader<FormField>(),
      {
          {R"({"key":"k","label":"l","type":"text","hint":"h"})",
           R"({"key":"k","label":"l","type":"text","value":null,"options":[],"required":false,"placeholder":"","max_len":null})"},
          {R"(["k","l"])", "!invalid length 2, expected struct FormField with 8 elements"},
      });
  check(content_reader<TableColumn>(),
        {
            {R"(["c","C"])", "!invalid length 2, expected struct TableColumn with 8 elements"},
        });
  check(content_reader<ModelUsage>(),
        {
            {R"({"input":1,"output":2})", R"({"input":1,"output":2,"cached_input":null})"},
        });
}

TEST(EventRecordForms, TablesWriteEveryKey) {
  // The keys of options_map come out sorted whatever their order in the input: b, a is written as
  // a, b.
  check(
      parse_reader<TableColumn>(),
      {
          {R"({"key":"c","label":"C","type":"money"})",
           R"({"key":"c","label":"C","type":"money","width":null,"options":[],"options_follow":null,"options_map":null,"required":false})"},
          {R"({"key":"c","label":"C","type":"select","options_follow":"d","options_map":{"b":["2"],"a":["1"]}})",
           R"({"key":"c","label":"C","type":"select","width":null,"options":[],"options_follow":"d","options_map":{"a":["1"],"b":["2"]},"required":false})"},
      });
  // Row cells are free JSON of mixed types and pass through unchanged, nested objects included.
  check(
      parse_reader<TableSpec>(),
      {
          {R"({"key":"t","columns":[],"rows":[[1,"a",null,{"x":[true]}]],"row_sum":"amount"})",
           R"({"key":"t","columns":[],"rows":[[1,"a",null,{"x":[true]}]],"row_sum":"amount","group_by":null,"min_rows":0,"max_rows":0,"allow_add_rows":false})"},
      });
  // The value sent to the workbench and the log line agree, key order included.
  const ImageRef image{"attachments/a.png", "image/png", 7, std::nullopt};
  // There are two ways to the text, through a value and directly. Both must give the same bytes,
  // so a member added to one of them must be added to the other at the same place.
  EXPECT_EQ(base::write_json_value(base::json::to_value(image)), base::json::encode(image));
  EXPECT_EQ(base::json::encode(image),
            R"({"path":"attachments/a.png","mime":"image/png","bytes":7,"sent_as":null})");
}

// Absent and null are not the same here: a missing title takes its default, but "title":null is
// refused, while model and ws accept null. The `tools` member is chosen by its mode, with case:
// "all" stands alone, "allow" needs names, and the array form ["deny",["shell"]] puts the mode
// first.
TEST(AgentDefinitions, ReadAndWrite) {
  // The written form of a definition with nothing but a name. It has 8 of the 11 members: model is
  // written even when null, while others, such as ws, are left out when they have no value.
  const std::string named =
      R"({"name":"a","title":"","description":"","tools":{"mode":"all"},"model":null,"system_prompt":"","enabled":true,"builtin":false})";
  // Twelve elements for a record of eleven. Read from text, the surplus shows as trailing
  // characters where the closing bracket was expected.
  std::string twelve = R"(["a","","",{"mode":"all"},null,"",[],true,false,false,null,1])";
  check(
      parse_reader<AgentSpec>(),
      {
          {R"({"name":"a"})", named},
          {R"(["a"])", named},
          {"[]", "!invalid length 0, expected struct AgentSpec with 11 elements"},
          {twelve, "!trailing characters"},
          {"{}", "!missing field `name`"},
          {R"({"name":"a","title":"x","title":"y"})", "!duplicate field `title`"},
          {R"({"name":"a","model":null,"ws":null,"note":"x"})", named},
          {R"({"name":"a","title":null})", "!invalid type: null, expected a string"},
          {R"({"name":"a","tools":{"mode":"allow"}})", "!missing field `names`"},
          {R"({"name":"a","tools":{"mode":"ALL"}})",
           "!unknown variant `ALL`, expected one of `all`, `allow`, `deny`"},
          {R"({"name":"a","tools":{"names":[]}})", "!missing field `mode`"},
          {R"({"name":"a","tools":"all"})", "!invalid type: string \"all\""},
          {R"({"name":"a","tools":["deny",["shell"]]})",
           R"({"name":"a","title":"","description":"","tools":{"mode":"deny","names":["shell"]},"model":null,"system_prompt":"","enabled":true,"builtin":false})"},
      });
}

// The two settings treat null differently: "oauth":null reads like no oauth at all, whereas
// "tools":null is refused even though tools may be left out.
TEST(ConnectorEntries, FilterAndOAuthSettings) {
  // Puts extra members into the smallest stdio entry. `members` must start with its own comma, or
  // be empty: `,"tools":{}` gives {"type":"stdio","command":"x","tools":{}}.
  const auto entry = [](const std::string& members) {
    return R"({"type":"stdio","command":"x")" + members + "}";
  };
  const auto filter = [](const std::string& input) {
    auto e = mcp::decode_server_entry_value(base::Json::parse(input));
    if (!e) return "!" + e.error().display();
    // The tool filter is always printed, with empty lists if the entry had none, and the OAuth
    // settings follow or the word "none". One expected text thus covers both.
    return base::json::encode(e->tools) + " " + (e->oauth ? base::json::encode(*e->oauth) : "none");
  };
  // When settings are written, a missing client_id is left out but scopes always appears, as an
  // empty list if need be. An array longer than the record is refused: three lists for the two
  // members of the filter give "invalid length 3".
  check(
      filter,
      {
          {entry(""), R"({"allow":[],"deny":[]} none)"},
          {entry(R"(,"tools":{})"), R"({"allow":[],"deny":[]} none)"},
          {entry(R"(,"tools":{"deny":["rm"],"x":1})"), R"({"allow":[],"deny":["rm"]} none)"},
          {entry(R"(,"tools":[["a"],["b"]])"), R"({"allow":["a"],"deny":["b"]} none)"},
          {entry(R"(,"tools":[[],[],[]])"), "!invalid length 3"},
          {entry(R"(,"tools":null)"), "!invalid type: null"},
          {entry(R"(,"tools":{"allow":[1]})"), "!invalid type: integer `1`, expected a string"},
          {entry(R"(,"oauth":null)"), R"({"allow":[],"deny":[]} none)"},
          {entry(R"(,"oauth":{"client_id":"c"})"), R"({"allow":[],"deny":[]} {"client_id":"c","scopes":[]})"},
          {entry(R"(,"oauth":{"scopes":["a","b"]})"), R"({"allow":[],"deny":[]} {"scopes":["a","b"]})"},
          {entry(R"(,"oauth":["c"])"), R"({"allow":[],"deny":[]} {"client_id":"c","scopes":[]})"},
          {entry(R"(,"oauth":{"scopes":"a b"})"), "!invalid type: string \"a b\", expected a sequence"},
          {entry(R"(,"oauth":{"scopes":null})"), "!invalid type: null, expected a sequence"},
      });
}

// These documents come from other servers, so unknown members are ignored, and a body that is an
// HTML page must end as an ordinary error, not an exception.
TEST(ConnectorEntries, OAuthDiscoveryDocuments) {
  // A document without authorization_servers reads as an empty list, but a single string or null
  // in its place is refused and not turned into a list.
  check(text_reader(&mcp::decode_protected_resource_meta),
        {
            {R"({"authorization_servers":["https://as.example"]})",
             R"({"resource":null,"authorization_servers":["https://as.example"]})"},
            {"{}", R"({"resource":null,"authorization_servers":[]})"},
            {R"({"resource":"https://r","authorization_servers":"https://as"})",
             "!invalid type: string \"https://as\", expected a sequence"},
            {R"({"authorization_servers":null})", "!invalid type: null, expected a sequence"},
            {"<html>502</html>", "!expected value"},
        });
  // Shows only the three endpoints. Members such as issuer are accepted in the input and do not
  // appear in the result.
  const auto auth = [](const std::string& input) {
    auto meta = mcp::decode_auth_server_meta(input);
    if (!meta) return "!" + meta.error().display();
    // registration_endpoint is optional, and missing and null both print as "none". The other two
    // endpoints are required.
    return meta->authorization_endpoint + " " + meta->token_endpoint + " " +
           meta->registration_endpoint.value_or("none");
  };
  // When both required endpoints are missing, authorization_endpoint is the one reported. The
  // array form follows the same order, so two elements are a complete document without a
  // registration endpoint.
  check(
      auth,
      {
          {R"({"issuer":"https://as","authorization_endpoint":"https://as/a","token_endpoint":"https://as/t","response_types_supported":["code"],"code_challenge_methods_supported":["S256"]})",
           "https://as/a https://as/t none"},
          {R"({"authorization_endpoint":"https://as/a","token_endpoint":"https://as/t","registration_endpoint":null})",
           "https://as/a https://as/t none"},
          {R"({"authorization_endpoint":"https://as/a"})", "!missing field `token_endpoint`"},
          {R"({"issuer":"https://as"})", "!missing field `authorization_endpoint`"},
          {R"({"authorization_endpoint":"https://as/a","token_endpoint":null})",
           "!invalid type: null, expected a string"},
          {R"({"authorization_endpoint":"https://as/a","authorization_endpoint":"https://as/b","token_endpoint":"https://as/t"})",
           "!duplicate field `authorization_endpoint`"},
          {R"(["https://as/a","https://as/t"])", "https://as/a https://as/t none"},
          {R"(["https://as/a"])", "!invalid length 1, expected struct AuthServerMeta with 3 elements"},
          {"[]", "!invalid length 0, expected struct AuthServerMeta with 3 elements"},
          {"<!doctype html>", "!expected value"},
      });
}

// Each member has a default, so both {} and [] read as a plain submission. The default replaces
// only a missing member: an empty outcome stays empty and null is refused.
TEST(FormPayloads, ReadFromTheSubmittedValue) {
  // The written form of a payload with no members given. The case with just the unknown member
  // "dismissed" also yields it, so that member does not change the outcome.
  const std::string defaults =
      R"({"outcome":"submitted","values":{},"changed":[],"removed_rows":[],"remark":"","message":""})";
  // removed_rows keeps order and repeats as sent, so [2,0,2] stays [2,0,2], and code using the
  // indices has to allow for both; negative and fractional numbers are refused. Nulls inside
  // `values` are kept, but `values` itself must be a map. Seven elements for six members are
  // reported by length here, because the reader works on a parsed value and not on text.
  check(
      value_reader(&decode_form_payload),
      {
          {"{}", defaults},
          {"[]", defaults},
          {R"({"outcome":"rejected","message":"金额不对"})",
           R"({"outcome":"rejected","values":{},"changed":[],"removed_rows":[],"remark":"","message":"金额不对"})"},
          {R"(["rejected"])",
           R"({"outcome":"rejected","values":{},"changed":[],"removed_rows":[],"remark":"","message":""})"},
          {R"({"values":null})", "!invalid type: null, expected a map"},
          {R"({"values":[]})", "!invalid type: sequence, expected a map"},
          {R"({"values":{"a":null,"b":[1,[2]],"c":{"d":{}}}})",
           R"({"outcome":"submitted","values":{"a":null,"b":[1,[2]],"c":{"d":{}}},"changed":[],"removed_rows":[],"remark":"","message":""})"},
          {R"({"removed_rows":[2,0,2]})",
           R"({"outcome":"submitted","values":{},"changed":[],"removed_rows":[2,0,2],"remark":"","message":""})"},
          {R"({"removed_rows":[-1]})", "!invalid value: integer `-1`, expected usize"},
          {R"({"removed_rows":[1.5]})", "!invalid type: floating point `1.5`, expected usize"},
          {R"({"outcome":""})",
           R"({"outcome":"","values":{},"changed":[],"removed_rows":[],"remark":"","message":""})"},
          {R"({"outcome":null})", "!invalid type: null, expected a string"},
          {R"({"dismissed":true})", defaults},
          {R"(["submitted",{},[],[],"","",1])", "!invalid length 7, expected fewer elements in array"},
          {R"("submitted")", "!invalid type: string \"submitted\", expected struct FormPayload"},
      });
}

}  // namespace
}  // namespace agent::app
