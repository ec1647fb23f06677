// The conversation records, the form card records and the policy words on the record codec.
#include <gtest/gtest.h>

#include <functional>

#include "agent/core/agent_profiles.hpp"
#include "agent/core/form_records.hpp"
#include "agent/core/policy_enums.hpp"
#include "agent/core/records.hpp"
#include "agent/core/session_event.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"

namespace agent {
namespace {

namespace json = base::json;

// Reads `text` as T and writes it back; "!" and the error's text when it fails.
template <class T>
std::string round_trip(const std::string& text) {
  const auto value = json::parse_text<T>(text);
  // JSON text can't begin with "!", so the mark never collides with a written record.
  if (!value) return "!" + value.error().message;
  return json::encode(*value);
}

struct Case {
  // A function per row lets one table mix record types.
  std::function<std::string(const std::string&)> run;
  std::string input;
  std::string expected;  // the written form, or "!" and a text the error holds
};

void check(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    const std::string got = c.run(c.input);
    // A written form must match exactly, while an error needs just to contain the text after the
    // mark. Rows can therefore leave out the rest of the message, such as further expected words.
    if (c.expected.starts_with("!")) {
      EXPECT_TRUE(got.starts_with("!") && got.find(c.expected.substr(1)) != std::string::npos)
          << c.input << "\n  got: " << got;
    } else {
      EXPECT_EQ(got, c.expected) << c.input;
    }
  }
}

TEST(Records, ReadAndWriteTheConversationRecords) {
  // A missing `input` reads as null, but a missing `name` or a repeated `id` is an error. Unknown
  // keys are skipped with their nested values, and an array fills the fields in order.
  const auto call = round_trip<ToolCall>;
  // `sent_as` may be absent or null; both are written back as null.
  const auto image = round_trip<ImageRef>;
  // `bytes` is an unsigned 64-bit count: 18446744073709551615, the largest such number, must
  // survive unrounded, while -1 and 1.5 fail with different errors.
  const auto file = round_trip<FileRef>;
  const auto usage = round_trip<ModelUsage>;
  // Fields with defaults may be left out but not set to null, and a string is not taken for a
  // boolean. `options` is required even when empty.
  const auto question = round_trip<AskQuestion>;
  const auto option = round_trip<AskOption>;
  // The mode decides which other key matters: `all` discards any names, while `allow` and `deny`
  // require the key, though the list may be empty. The mode may come after the names, and its
  // spelling is case-sensitive.
  const auto selection = round_trip<ToolSelection>;
  check({
      {call, R"({"id":"c1","name":"shell"})", R"({"id":"c1","name":"shell","input":null})"},
      {call, R"({"id":"c1"})", "!missing field `name`"},
      {call, R"({"id":"c1","id":"c1","name":"n"})", "!duplicate field `id`"},
      {call, R"(["c1","shell",{}])", R"({"id":"c1","name":"shell","input":{}})"},
      {call, R"({"name":"n","extra":{"a":[1,2]},"id":"c"})", R"({"id":"c","name":"n","input":null})"},
      {image, R"({"path":"p","mime":"image/png","bytes":1})",
       R"({"path":"p","mime":"image/png","bytes":1,"sent_as":null})"},
      {image, R"({"path":"p","mime":"m","bytes":1,"sent_as":null})",
       R"({"path":"p","mime":"m","bytes":1,"sent_as":null})"},
      {file, R"({"name":"n","path":"p","bytes":18446744073709551615,"kind":"text"})",
       R"({"name":"n","path":"p","bytes":18446744073709551615,"kind":"text"})"},
      {file, R"({"name":"n","path":"p","bytes":-1,"kind":"text"})", "!invalid value: integer `-1`"},
      {file, R"({"name":"n","path":"p","bytes":1.5,"kind":"text"})", "!invalid type: floating point"},
      {usage, R"({"input":3,"output":0})", R"({"input":3,"output":0,"cached_input":null})"},
      {question, R"({"question":"Q?","options":[]})",
       R"({"id":"","header":"","question":"Q?","options":[],"multiple":false,"from":""})"},
      {question, R"({"question":"Q?"})", "!missing field `options`"},
      {question, R"({"question":"Q?","options":[],"header":null})", "!invalid type: null"},
      {question, R"({"question":"Q?","options":[],"multiple":"true"})", "!invalid type: string"},
      {question, R"({"question":"Q?","options":[{"description":"d"}]})", "!missing field `label`"},
      {option, R"({"label":"是"})", R"({"label":"是","description":""})"},
      {selection, R"({"mode":"all","names":["x"]})", R"({"mode":"all"})"},
      {selection, R"({"mode":"allow","names":[]})", R"({"mode":"allow","names":[]})"},
      {selection, R"({"names":["a"],"mode":"deny"})", R"({"mode":"deny","names":["a"]})"},
      {selection, R"({"mode":"deny"})", "!missing field `names`"},
      {selection, R"({"mode":"Deny","names":[]})",
       "!unknown variant `Deny`, expected one of `all`, `allow`, `deny`"},
      {selection, R"({"mode":"block"})", "!unknown variant `block`"},
      {selection, R"({})", "!missing field `mode`"},
  });
}

TEST(Records, ReadAndWriteAgentProfiles) {
  const auto profile = round_trip<AgentSpec>;
  // Output follows a fixed field order whatever the input order was. An absent model is written as
  // null, whereas `mcp_groups`, `task_grant` and `ws` are left out of the minimal profile. A
  // misspelt key counts as unknown, so `Name` leads to a missing `name`.
  check({
      {profile, R"({"name":"a"})",
       R"({"name":"a","title":"","description":"","tools":{"mode":"all"},"model":null,"system_prompt":"","enabled":true,"builtin":false})"},
      {profile,
       R"({"ws":"w","task_grant":true,"mcp_groups":["g"],"model":"m","tools":{"names":["x"],"mode":"deny"},"name":"b","enabled":false})",
       R"({"name":"b","title":"","description":"","tools":{"mode":"deny","names":["x"]},"model":"m","system_prompt":"","mcp_groups":["g"],"enabled":false,"task_grant":true,"builtin":false,"ws":"w"})"},
      {profile, R"({"name":"a","tools":null})", "!invalid type: null"},
      {profile, R"({"name":"a","tools":{"mode":1,"names":[]}})", "!invalid type: integer `1`"},
      {profile, R"({"Name":"a","task-grant":true,"taskGrant":true})", "!missing field `name`"},
  });
  // The same numeric mode that fails when read from text is accepted from an already parsed value,
  // where it is an index: all is 0, allow 1, deny 2. So 1 gives Allow with the name r.
  EXPECT_EQ(
      json::decode_content<AgentSpec>(Json::parse(R"({"name":"a","tools":{"mode":1,"names":["r"]}})"))->tools,
      ToolSelection(ToolSelection::Allow{{"r"}}));
  // Ids are positions in the written order, from `name` at 0 to `ws` at 10. `task_grant` is 8 even
  // though short profiles leave it out.
  EXPECT_EQ(agent_spec_field_id("name"), 0);
  EXPECT_EQ(agent_spec_field_id("ws"), 10);
  EXPECT_EQ(agent_spec_field_id("task_grant"), 8);
  // 11, one past the last field, stands for any unknown key; other spellings and the empty string
  // end there.
  for (const char* key : {"Name", "task-grant", "taskGrant", "mcpGroups", ""})
    EXPECT_EQ(agent_spec_field_id(key), 11) << key;
}

TEST(Records, ReadAndWriteTheFormCard) {
  const auto form = round_trip<FormSpec>;
  // A section needs no keys at all, yet an explicit null title is still an error.
  const auto section = round_trip<FormSection>;
  // `key`, `label` and `type` are required. `value` holds free JSON whose key order is kept, so b
  // stays before a.
  const auto field = round_trip<FormField>;
  // Only `columns` is required here. The row limits default to 0 and take non-negative integers,
  // so 2.0 is refused although it is a whole number.
  const auto table = round_trip<TableSpec>;
  // `width` must fit 32 unsigned bits: 4294967295 passes, one more fails. `options_map` behaves
  // unlike a record: a repeated key is allowed and the last one wins, and keys are written sorted,
  // so b, a, b comes out as a, then b with ["2"].
  const auto column = round_trip<TableColumn>;
  check({
      {form, R"({"title":"T"})", R"({"title":"T","description":"","nav":"","sections":[]})"},
      {form, R"({"nav":"tabs"})", "!missing field `title`"},
      {section, R"({})", R"({"title":"","fields":[],"table":null})"},
      {section, R"({"title":null})", "!invalid type: null"},
      {field, R"({"key":"k","label":"l"})", "!missing field `type`"},
      {field, R"({"Key":"k","label":"l","type":"t"})", "!missing field `key`"},
      {field, R"({"key":"k","key":"k","label":"l","type":"t"})", "!duplicate field `key`"},
      {field, R"({"key":"k","label":"l","type":"t","max_len":null,"value":{"b":1,"a":[2]}})",
       R"({"key":"k","label":"l","type":"t","value":{"b":1,"a":[2]},"options":[],"required":false,"placeholder":"","max_len":null})"},
      {field, R"({"key":"k","label":"l","type":"t","max_len":2000})",
       R"({"key":"k","label":"l","type":"t","value":null,"options":[],"required":false,"placeholder":"","max_len":2000})"},
      {field, R"({"key":"k","label":"l","type":"t","options":null})", "!invalid type: null"},
      {table, R"({"columns":[]})",
       R"({"key":"","columns":[],"rows":[],"row_sum":null,"group_by":null,"min_rows":0,"max_rows":0,"allow_add_rows":false})"},
      {table, R"({"key":"t"})", "!missing field `columns`"},
      {table, R"({"columns":[],"min_rows":-1})", "!invalid value"},
      {table, R"({"columns":[],"min_rows":2.0})", "!invalid type: floating point"},
      {table, R"({"columns":[],"rows":[1]})", "!invalid type"},
      {column, R"({"key":"c","label":"C","type":"t","width":4294967295})",
       R"({"key":"c","label":"C","type":"t","width":4294967295,"options":[],"options_follow":null,"options_map":null,"required":false})"},
      {column, R"({"key":"c","label":"C","type":"t","width":4294967296})", "!invalid value"},
      {column, R"({"key":"c","label":"C","type":"t","options_map":{"b":["1"],"a":[],"b":["2"]}})",
       R"({"key":"c","label":"C","type":"t","width":null,"options":[],"options_follow":null,"options_map":{"a":[],"b":["2"]},"required":false})"},
  });
  const PendingFormInfo info{"f1", "s1", FormSpec{"T", "", "scroll", {}}};
  EXPECT_EQ(
      json::encode(info),
      R"({"request_id":"f1","session_id":"s1","form":{"title":"T","description":"","nav":"scroll","sections":[]}})");
  EXPECT_EQ(decode_form_spec(Json::parse(R"({"title":"T"})"))->title, "T");
}

// Success gives an empty text, in which no expected words can be found, so a value accepted by
// mistake fails the checks below.
std::string error_of(const base::JsonResult<ApprovalPolicy>& r) { return r ? "" : r.error().message; }

TEST(PolicyWords, ApprovalPolicyFromAParsedValue) {
  EXPECT_EQ(decode_approval_policy_value(Json("unless-trusted")), ApprovalPolicy::UnlessTrusted);
  // A word may also be given as a one-key object whose value is null.
  EXPECT_EQ(decode_approval_policy_value(Json::parse(R"({"auto":null})")), ApprovalPolicy::Auto);
  const std::string five = "expected one of `never`, `on-request`, `unless-trusted`, `auto`, `full`";
  // Hyphens and letter case must match exactly, and an empty word is unknown like any other.
  for (const char* word : {"unless_trusted", "UNLESS-TRUSTED", ""}) {
    EXPECT_NE(error_of(decode_approval_policy_value(Json(word))).find(five), std::string::npos) << word;
  }
  EXPECT_NE(error_of(decode_approval_policy_value(Json::parse(R"({"auto":1})"))).find("expected unit"),
            std::string::npos);
  // An empty object does not stand for null here, unlike in the hook phase reader tested below.
  EXPECT_NE(error_of(decode_approval_policy_value(Json::parse(R"({"auto":{}})"))).find("expected unit"),
            std::string::npos);
  // Both no key and two keys are refused, since the single key is what names the policy.
  for (const char* text : {"{}", R"({"auto":null,"full":null})"}) {
    EXPECT_NE(error_of(decode_approval_policy_value(Json::parse(text))).find("map with a single key"),
              std::string::npos);
  }
  for (const char* text : {"3", "null"}) {
    EXPECT_NE(error_of(decode_approval_policy_value(Json::parse(text))).find("string or map"),
              std::string::npos);
  }
}

TEST(PolicyWords, PlainWordsTagsAndEntries) {
  EXPECT_EQ(decode_hook_phase_content(Json("post-execute")), GuardPhase::PostExecute);
  // This reader takes an empty object as the word's value, where the approval policy insists on
  // null.
  EXPECT_EQ(decode_hook_phase_content(Json::parse(R"({"pre-execute":{}})")), GuardPhase::PreExecute);
  EXPECT_NE(decode_hook_phase_content(Json("post_execute"))
                .error()
                .message.find("expected `pre-execute` or `post-execute`"),
            std::string::npos);
  EXPECT_EQ(decode_turn_end_reason_content(Json("max_steps")), TurnEndReason::MaxSteps);
  EXPECT_FALSE(decode_turn_end_reason_content(Json("maxSteps")));
  EXPECT_EQ(decode_compaction_reason_content(Json("overflow")), CompactReason::Overflow);
  // Each reason's written word must read back as the same reason, so the two mappings can't drift
  // apart.
  for (auto reason :
       {TurnEndReason::Completed, TurnEndReason::MaxSteps, TurnEndReason::Stopped, TurnEndReason::Error}) {
    EXPECT_EQ(decode_turn_end_reason_content(Json(std::string(turn_end_reason_word(reason)))), reason);
  }

  // Variant numbers count from 0 in the order the error texts list the words, so `full`, the fifth
  // policy, is 4.
  EXPECT_EQ(approval_policy_variant("full"), 4u);
  EXPECT_EQ(compaction_reason_variant("manual"), 1u);
  EXPECT_EQ(guard_decision_variant("need_approval").value(), 2u);
  EXPECT_EQ(hook_phase_variant("pre-execute"), 0u);
  EXPECT_EQ(turn_end_reason_variant("Stopped").error().message,
            "unknown variant `Stopped`, expected one of `completed`, `max_steps`, `stopped`, `error`");
  EXPECT_EQ(workspace_kind_variant("managed"), 0u);
  EXPECT_EQ(guard_decision_tag_from_content(Json("deny")), 1u);
  // Tags may be words or indexes. With three decisions 2 is the last valid index and 3 is refused;
  // with two workspace kinds 2 is already out of range.
  EXPECT_EQ(guard_decision_tag_from_content(Json(2)), 2u);
  EXPECT_EQ(guard_decision_tag_from_content(Json(3)).error().message,
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  EXPECT_EQ(workspace_kind_tag_from_content(Json("local")), 1u);
  EXPECT_NE(
      workspace_kind_tag_from_content(Json("Local")).error().message.find("expected `managed` or `local`"),
      std::string::npos);
  EXPECT_NE(workspace_kind_tag_from_content(Json(2)).error().message.find("0 <= i < 2"), std::string::npos);

  // The text starts with a brace of its own to show that the writer appends and keeps what is
  // there, hence the doubled brace in the expected result.
  std::string text = "{";
  base::JsonWriter writer(text);
  writer.begin_object();
  // The entries go straight into the object the caller has opened, so the caller can add keys such
  // as `phase` beside them and must close the object itself.
  write_guard_decision_entries(writer, GuardDecision::deny("r"));
  writer.key("phase");
  write_hook_phase(writer, GuardPhase::PostExecute);
  writer.end_object();
  EXPECT_EQ(text, R"({{"decision":"deny","reason":"r","phase":"post-execute"})");
  Json object = Json::object();
  // The same entries can be put into a Json object. Allowing carries no reason, so no `reason` key
  // is written.
  write_guard_decision_entries(object, GuardDecision::allow());
  EXPECT_EQ(object.dump(), R"({"decision":"allow"})");

  // In a stored event the decision may be given by its number, as buffered content allows.
  const auto event = read_session_event(
      R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"guard_decision","call_id":"c","phase":{"post-execute":null},"guard":"g","decision":2,"reason":"r"})");
  ASSERT_TRUE(event) << event.error().display();
  const auto& decision = std::get<EventKind::GuardDecision>(event->kind);
  // Index 2 is `need_approval`, and the event's separate `reason` key is joined to it. The phase
  // came in the one-key object form with null.
  EXPECT_EQ(decision.decision, GuardDecision::need_approval("r"));
  EXPECT_EQ(decision.phase, GuardPhase::PostExecute);
}

}  // namespace
}  // namespace agent
