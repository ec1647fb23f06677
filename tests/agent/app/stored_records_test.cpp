// The files of the agent application read into their records and written back: hooks.json,
// agents.json, a session's meta.json, memory.json, skills.json, workspaces.json, and the listing of
// calls that wait for approval.
#include <gtest/gtest.h>

#include "agent/app/approvals/pending_approval.hpp"
#include "agent/app/hooks/hooks_config.hpp"
#include "agent/app/memory/memory_config.hpp"
#include "agent/app/models/agents_file.hpp"
#include "agent/app/sessions/session_meta.hpp"
#include "agent/app/skills/skill_state.hpp"
#include "agent/app/workspaces/workspace_entry.hpp"
#include "record_cases.hpp"

namespace agent::app {
namespace {

using record_cases::bytes_reader;
using record_cases::check;
using record_cases::text_reader;

// Feeds short JSON texts to the readers of the stored records and compares what comes out with the
// record written back, or with an error. Each table pairs an input with its expected result, and a
// leading "!" marks an error message. A successful read is shown in normal form, with omitted
// fields filled in, so the tables document defaults as well as refusals. The writers are then
// checked for their exact layout, and some for reading back to an equal record.
constexpr const char* kEmptyHooks = R"({"timeoutMs":60000,"hooks":[]})";
// The byte order mark of UTF-8. The tables put it before valid JSON to show that it is refused,
// not skipped.
constexpr const char* kBom = "\xEF\xBB\xBF";

TEST(StoredRecords, HooksFile) {
  // Normal form of a hook given only its event, type and command: the matcher becomes empty, args
  // an empty list and timeoutMs null. Several inputs below must all end up as this row.
  const std::string row =
      R"({"event":"Stop","matcher":"","type":"command","command":"x","args":[],"timeoutMs":null})";
  // Records may also be arrays with fields by position, so [5000] sets timeoutMs, and a third
  // element is trailing text: in [1,[],3] the 3 stands at column 7. A null timeoutMs is allowed in
  // a hook but not at the top. Numbers must be written as integers: 1e3 is refused although its
  // value is whole. Unknown keys are ignored, and since names are case-sensitive TimeoutMs is one
  // of them; a repeated known key is an error. A hook array may omit trailing optional fields, so
  // four elements pass and two do not.
  check(
      bytes_reader(&decode_hooks_config),
      {
          {"{}", kEmptyHooks},
          {"[]", kEmptyHooks},
          {" \t\r\n[5000] \n", R"({"timeoutMs":5000,"hooks":[]})"},
          {"[5000,[]]", R"({"timeoutMs":5000,"hooks":[]})"},
          {R"({"timeoutMs":null})", "!invalid type: null, expected u64"},
          {R"({"hooks":[{"event":"Stop","type":"command","command":"x","timeoutMs":null}]})",
           R"({"timeoutMs":60000,"hooks":[)" + row + "]}"},
          {R"({"hooks":[{"event":"Stop","type":"command","command":"x"}]})",
           R"({"timeoutMs":60000,"hooks":[)" + row + "]}"},
          {R"({"hooks":[{"event":"Stop","type":"command","command":"x","timeoutMs":5,"args":["-v"],"matcher":"fs_*"}]})",
           R"({"timeoutMs":60000,"hooks":[{"event":"Stop","matcher":"fs_*","type":"command","command":"x","args":["-v"],"timeoutMs":5}]})"},
          {R"({"hooks":[{"event":"Stop"}]})", "!missing field `type`"},
          {R"({"hooks":[{"event":"Stop","type":"command"}]})", "!missing field `command`"},
          {R"({"hooks":[{"event":"Stop","type":"c","command":"x"},{"event":"Stop"}]})",
           "!missing field `type`"},
          {R"({"hooks":[{"event":"Stop","type":"command","command":"x","env":{"A":"1"},"description":7}]})",
           R"({"timeoutMs":60000,"hooks":[)" + row + "]}"},
          {R"({"timeoutMs":-1})", "!invalid value: integer `-1`, expected u64"},
          {R"({"timeoutMs":1.5})", "!invalid type: floating point `1.5`, expected u64"},
          {R"({"timeoutMs":1e3})", "!invalid type: floating point `1000.0`, expected u64"},
          {R"({"hooks":[{"event":"Stop","type":"c","command":"x","args":"-v"}]})",
           "!invalid type: string \"-v\", expected a sequence"},
          {R"({"hooks":[{"event":"Stop","type":"c","command":"x","args":[1]}]})",
           "!invalid type: integer `1`, expected a string"},
          {R"({"hooks":[],"hooks":[]})", "!duplicate field `hooks`"},
          {R"({"TimeoutMs":5})", kEmptyHooks},
          {R"({"hooks":[["Stop","","command","x"]]})", R"({"timeoutMs":60000,"hooks":[)" + row + "]}"},
          {R"({"hooks":[["Stop",""]]})", "!invalid length 2, expected struct HookRow with 6 elements"},
          {R"({"hooks":{}})", "!invalid type: map, expected a sequence"},
          {"[1,[],3]", "!trailing characters at line 1 column 7"},
          {"", "!EOF while parsing a value"},
          {"{} {}", "!trailing characters"},
          {std::string(kBom) + "{}", "!expected value at line 1 column 1"},
          {"5", "!invalid type: integer `5`, expected struct HooksConfig"},
      });
}

TEST(StoredRecords, AgentsFile) {
  const std::string empty = R"({"custom":[],"builtin_overrides":{},"plugin_overrides":{}})";
  // Wraps one built-in override in an otherwise empty file, so a case states only the part that
  // differs.
  const auto with_override = [](const std::string& name, const std::string& value) {
    return R"({"custom":[],"builtin_overrides":{")" + name + "\":" + value + R"(},"plugin_overrides":{}})";
  };
  // An override without content, as an object or an array, means no model and enabled. model may
  // be null, enabled may not. Names within an override map may repeat, and the last value replaces
  // the earlier one whole: {"enabled":false} followed by {"model":"m"} gives enabled true. A
  // repeated field of the file itself is an error. A null plug-in override is kept as an entry,
  // not dropped. A custom agent needs only its name, so ["w"] is complete and shows the defaults
  // of the other fields.
  check(
      bytes_reader(&decode_agents_file),
      {
          {"{}", empty},
          {"[]", empty},
          {R"({"builtin_overrides":{"explore":{}}})",
           with_override("explore", R"({"model":null,"enabled":true})")},
          {R"({"builtin_overrides":{"explore":[]}})",
           with_override("explore", R"({"model":null,"enabled":true})")},
          {R"({"builtin_overrides":{"a":{"enabled":false}}})",
           with_override("a", R"({"model":null,"enabled":false})")},
          {R"({"builtin_overrides":{"a":["m",false]}})",
           with_override("a", R"({"model":"m","enabled":false})")},
          {R"({"builtin_overrides":{"a":{"enabled":null}}})", "!invalid type: null, expected a boolean"},
          {R"({"builtin_overrides":{"a":{"model":null}}})",
           with_override("a", R"({"model":null,"enabled":true})")},
          {R"({"builtin_overrides":{"a":{"enabled":false},"a":{"model":"m"}}})",
           with_override("a", R"({"model":"m","enabled":true})")},
          {R"({"plugin_overrides":{"p":null,"q":"m"}})",
           R"({"custom":[],"builtin_overrides":{},"plugin_overrides":{"p":null,"q":"m"}})"},
          {R"({"plugin_overrides":{"p":1}})", "!invalid type: integer `1`, expected a string"},
          {R"({"custom":null})", "!invalid type: null, expected a sequence"},
          {R"({"custom":[{"name":"a"},{"title":"b"}]})", "!missing field `name`"},
          {R"({"custom":[["w"]]})",
           R"({"custom":[{"name":"w","title":"","description":"","tools":{"mode":"all"},"model":null,"system_prompt":"","enabled":true,"builtin":false}],"builtin_overrides":{},"plugin_overrides":{}})"},
          {R"({"version":3})", empty},
          {R"({"builtin_overrides":[]})", "!invalid type: sequence, expected a map"},
          {R"({"custom":[],"custom":[]})", "!duplicate field `custom`"},
          {"[[],{},{},1]", "!trailing characters"},
          {std::string(kBom) + "{}", "!expected value"},
          {"true", "!invalid type: boolean `true`, expected struct AgentsFile"},
      });
  AgentsFile file;
  file.builtin_overrides["explore"] = BuiltinOverride{std::nullopt, false};
  // The file is indented by two spaces, keeps empty containers on one line and ends without a
  // newline.
  EXPECT_EQ(write_agents_file(file),
            "{\n  \"custom\": [],\n  \"builtin_overrides\": {\n    \"explore\": {\n      \"model\": null,\n"
            "      \"enabled\": false\n    }\n  },\n  \"plugin_overrides\": {}\n}");
  // Reading the written text must give an equal record, so no field may be lost or altered on the
  // way.
  EXPECT_EQ(decode_agents_file(base::as_bytes(write_agents_file(file))), file);
}

TEST(StoredRecords, SessionMetadata) {
  // Both times are required. The fraction in the second checks that milliseconds are kept.
  const std::string times = R"("created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07.250Z")";
  // Normal form of metadata with just an id and the two times: the count is 0, plan_mode false and
  // the other fields null. It serves as the expected text for the object form, the array form and
  // the session list.
  const std::string minimal =
      R"({"id":"s1","title":null,"system":null,)" + times +
      R"(,"event_count":0,"workspace_id":null,"plan_mode":false,"policy_override":null,"title_source":null,"persona":null})";
  // Times are normalised to UTC with their fraction kept: 13:06:07.000001+08:00 becomes
  // 05:06:07.000001Z. A date alone or a Unix timestamp is refused. The count 4294967296 is 2^32,
  // one more than 32 bits can hold, so it needs the full 64. In array form updated_at is the fifth
  // and last required field: arrays of 0, 3 or 4 elements fail, and five are enough. A null
  // plan_mode is an error, while a null title is the normal empty value.
  check(
      bytes_reader(&decode_session_meta),
      {
          {R"({"id":"s1",)" + times + "}", minimal},
          {R"({"updated_at":"2025-03-04T05:06:07Z","id":"s1","created_at":"2025-03-04T05:06:07Z","x":{"y":[1]},"title":null,"plan_mode":false})",
           R"({"id":"s1","title":null,"system":null,"created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07Z","event_count":0,"workspace_id":null,"plan_mode":false,"policy_override":null,"title_source":null,"persona":null})"},
          {R"({"id":"s1"})", "!missing field `created_at`"},
          {R"({"created_at":"2025-03-04T05:06:07Z"})", "!missing field `id`"},
          {R"({"id":"s1",)" + times + R"(,"plan_mode":null})", "!invalid type: null, expected a boolean"},
          {R"({"id":"s1",)" + times + R"(,"event_count":-1})", "!invalid value: integer `-1`, expected u64"},
          {R"({"id":"s1",)" + times + R"(,"event_count":2.5})",
           "!invalid type: floating point `2.5`, expected u64"},
          {R"({"id":"s1",)" + times + R"(,"event_count":1e2})", "!invalid type: floating point"},
          {R"({"id":"s1","created_at":1700000000,"updated_at":"2025-03-04T05:06:07Z"})",
           "!invalid type: integer `1700000000`, expected an RFC 3339 date and time"},
          {R"({"id":"s1","created_at":"2025-03-04","updated_at":"2025-03-04T05:06:07Z"})",
           "!invalid value: string \"2025-03-04\", expected an RFC 3339 date and time"},
          {R"({"id":"s1","created_at":"2025-03-04T13:06:07.000001+08:00","updated_at":"2025-03-04T05:06:07Z","event_count":4294967296,"title":"周报 \"v2\"\n","policy_override":"auto","persona":"expert:a"})",
           R"({"id":"s1","title":"周报 \"v2\"\n","system":null,"created_at":"2025-03-04T05:06:07.000001Z","updated_at":"2025-03-04T05:06:07Z","event_count":4294967296,"workspace_id":null,"plan_mode":false,"policy_override":"auto","title_source":null,"persona":"expert:a"})"},
          {R"(["s1","t",null])", "!invalid length 3, expected struct SessionMeta with 11 elements"},
          {R"([])", "!invalid length 0, expected struct SessionMeta with 11 elements"},
          {R"(["s1",null,null,"2025-03-04T05:06:07Z"])",
           "!invalid length 4, expected struct SessionMeta with 11 elements"},
          {R"(["s1",null,null,"2025-03-04T05:06:07Z","2025-03-04T05:06:07.250Z"])", minimal},
          {std::string(kBom) + R"({"id":"s1",)" + times + "}", "!expected value"},
          {R"("s1")", "!invalid type: string \"s1\", expected struct SessionMeta"},
      });
  // The session list and the file carry the same keys in the same order.
  const auto meta = decode_session_meta(base::as_bytes(std::string(R"({"id":"s1",)") + times + "}"));
  // The lines below dereference meta, so a failed read has to stop the test here.
  ASSERT_TRUE(meta);
  // Compact text is compared, because minimal is written without spaces.
  EXPECT_EQ(base::write_json_value(serialize_session_meta_value(*meta)), minimal);
  EXPECT_EQ(decode_session_meta(base::as_bytes(write_session_meta(*meta))), meta);
  // The file itself is indented, unlike the compact text above, but begins with the same keys.
  EXPECT_TRUE(write_session_meta(*meta).starts_with("{\n  \"id\": \"s1\",\n  \"title\": null,\n"));
}

TEST(StoredRecords, MemorySwitches) {
  // Each switch is on unless the file says otherwise, so an empty object, an empty array or a
  // missing key turns nothing off.
  const std::string all_on = R"({"enabled":true,"use":true,"extraction_enabled":true})";
  // Only true and false are accepted: the string "false", the number 0 and null are errors, not a
  // way to say off. By position, [false] turns off the first switch and leaves the other two at
  // their default. A fourth element is trailing text, since there are three fields.
  check(bytes_reader(&decode_memory_config),
        {
            {"{}", all_on},
            {"[]", all_on},
            {R"({"extraction_enabled":false})", R"({"enabled":true,"use":true,"extraction_enabled":false})"},
            {"[false]", R"({"enabled":false,"use":true,"extraction_enabled":true})"},
            {R"({"enabled":"false"})", "!invalid type: string \"false\", expected a boolean"},
            {R"({"use":0})", "!invalid type: integer `0`, expected a boolean"},
            {R"({"use":null})", "!invalid type: null, expected a boolean"},
            {R"({"use":true,"use":false})", "!duplicate field `use`"},
            {"[true,true,true,true]", "!trailing characters"},
            {std::string(kBom) + "{}", "!expected value"},
        });
}

TEST(StoredRecords, SkillSwitches) {
  // The state has a single field, so its array form is one map, and a second element is trailing
  // text. Within the map the last of two equal names wins: b is true, then false, and ends up
  // false. The field enabled itself may not repeat. Unknown keys are skipped whatever they hold,
  // while one value that is not a boolean fails the entire read.
  check(text_reader(&read_enabled_state),
        {
            {"{}", R"({"enabled":{}})"},
            {"[]", R"({"enabled":{}})"},
            {R"({"other":[1,{"a":2}]})", R"({"enabled":{}})"},
            {R"({"enabled":{"b":true,"a":true,"b":false}})", R"({"enabled":{"a":true,"b":false}})"},
            {R"([{"a":true}])", R"({"enabled":{"a":true}})"},
            {R"([{"a":true},{}])", "!trailing characters"},
            {R"({"enabled":{"a":1}})", "!invalid type: integer `1`, expected a boolean"},
            {R"({"enabled":{"a":"true"}})", "!invalid type: string \"true\", expected a boolean"},
            {R"({"enabled":{}} x)", "!trailing characters"},
            {R"({"enabled":{},"enabled":{}})", "!duplicate field `enabled`"},
            {"null", "!invalid type: null, expected struct EnabledState"},
        });
  EnabledState state;
  // Given with b first and written with a first: names come out sorted, so the same switches
  // produce the same file.
  state.enabled = {{"b", false}, {"a", true}};
  EXPECT_EQ(write_enabled_state(state), "{\n  \"enabled\": {\n    \"a\": true,\n    \"b\": false\n  }\n}");
}

TEST(StoredRecords, WorkspaceEntries) {
  // Already in normal form, with last_selected_at written as null, so reading and writing it must
  // return the same text.
  const std::string local =
      R"({"id":"w1","name":"演示","path":"/home/u/p","kind":"local","created_at":"2025-03-04T05:06:07Z","last_selected_at":null})";
  // Input keys may come in any order, but the output order is fixed. last_selected_at is the only
  // field that may be missing. kind is matched exactly, so "Local" is unknown. Times move to UTC,
  // and a fraction of .5 is written as .500. Unlike the records above, an entry cannot be given as
  // an array.
  check(
      text_reader(&read_workspace_entry),
      {
          {local, local},
          {R"({"kind":"local","created_at":"2025-03-04T05:06:07Z","path":"/home/u/p","name":"演示","id":"w1"})",
           local},
          {R"({"id":"w1","name":"n","path":"p","kind":"managed","created_at":"2025-03-04T13:06:07+08:00","last_selected_at":"2025-03-05T00:00:00.5Z","note":1})",
           R"({"id":"w1","name":"n","path":"p","kind":"managed","created_at":"2025-03-04T05:06:07Z","last_selected_at":"2025-03-05T00:00:00.500Z"})"},
          {R"({"id":"w1","name":"n","path":"p","created_at":"2025-03-04T05:06:07Z"})",
           "!missing field `kind`"},
          {R"({"id":"w1","name":"n","path":"p","kind":"Local","created_at":"2025-03-04T05:06:07Z"})",
           "!unknown variant `Local`, expected `managed` or `local`"},
          {R"({"id":"w1","kind":"local","created_at":"2025-03-04T05:06:07Z"})", "!missing field `name`"},
          {R"({"id":"w1","name":"n","path":"p","kind":"local"})", "!missing field `created_at`"},
          {R"({"id":"w1","name":"n","path":"p","kind":"local","created_at":"2025-03-04"})",
           "!expected an RFC 3339 date and time"},
          {R"({"id":"w1","name":null,"path":"p","kind":"local","created_at":"2025-03-04T05:06:07Z"})",
           "!invalid type: null, expected a string"},
          {R"({"id":"w1","id":"w2","name":"n","path":"p","kind":"local","created_at":"2025-03-04T05:06:07Z"})",
           "!duplicate field `id`"},
          {R"(["w1","n","p","local","2025-03-04T05:06:07Z"])",
           "!invalid type: sequence, expected struct WorkspaceEntry"},
      });
  // A reader of its own, since a list has no single record to write back: success is shown as the
  // number of entries, and an error gets the "!" that the tables expect.
  check(
      [](const std::string& input) {
        // One bad entry fails the whole list: a valid entry followed by one with only an id gives
        // an error, not a list of one.
        auto list = read_workspace_list(input);
        if (!list) return "!" + list.error().display();
        return std::to_string(list->size());
      },
      {
          {"[]", "0"},
          {" [" + local + "," + local + "] ", "2"},
          {"[" + local + R"(,{"id":"w2"}])", "!missing field `name`"},
          {"[] []", "!trailing characters"},
          {"{}", "!invalid type: map, expected a sequence"},
      });
  auto entry = read_workspace_entry(local);
  ASSERT_TRUE(entry);
  // The compact layout is requested to match local, which has no spaces or line breaks.
  EXPECT_EQ(write_workspace_list({*entry}, base::JsonLayout::Compact), "[" + local + "]");
  // A path may contain bytes that are not UTF-8, but JSON text cannot hold them.
  entry->path = "/home/u/\xff";
  // The writer returns an error instead of replacing the byte, because a changed path would no
  // longer name the same folder.
  auto refused = write_workspace_list({*entry});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "path contains invalid UTF-8 characters");
}

TEST(StoredRecords, PendingApprovalListing) {
  PendingApprovalInfo plain{"c1", "s1", "shell", "写文件", "rm -rf build", std::nullopt, ""};
  // A copy, so the group is the only difference between the two calls.
  PendingApprovalInfo grouped = plain;
  grouped.group = "mcp:github";
  // A call without a group has no such key at all, whereas the stored records above write their
  // empty fields as null.
  EXPECT_EQ(
      base::write_json_value(pending_approval_value(plain)),
      R"({"call_id":"c1","session_id":"s1","tool":"shell","reason":"写文件","summary":"rm -rf build"})");
  // The listing keeps the order it was given, and two calls with the same id both appear.
  EXPECT_EQ(
      base::write_json_value(pending_approvals_value({plain, grouped})),
      R"([{"call_id":"c1","session_id":"s1","tool":"shell","reason":"写文件","summary":"rm -rf build"},)"
      R"({"call_id":"c1","session_id":"s1","tool":"shell","reason":"写文件","summary":"rm -rf build","group":"mcp:github"}])");
  // With nothing waiting the result is an empty array, not null.
  EXPECT_EQ(base::write_json_value(pending_approvals_value({})), "[]");
}

}  // namespace
}  // namespace agent::app
