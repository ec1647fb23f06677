/*
 * Raw JSON argument text is checked against a command's row, and the tests compare either the
 * exact refusal text or the typed values that come out. find_command supplies the row, which names
 * each key and its kind; extract_args walks it and yields a checked set or an error. The getters
 * then read that set by key and kind, and asking for what the row does not declare is a
 * logic_error. No dispatcher or handler takes part, so real command names serve only to pick rows
 * with the wanted kinds.
 */
#include "app/ipc/command_args.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using app::ipc::extract_args;
using app::ipc::find_command;

// The arguments are kept as JSON text, so spellings such as 1.5 or 4294967296 reach the parser
// exactly as a page would send them.
struct ExtractCase {
  const char* command;
  const char* args;
  const char* error;  // nullptr: extraction succeeds
};

TEST(ExtractArgs, ErrorTextsPerKind) {
  // A missing key and a null are told apart: required text refuses both with different words,
  // optional text accepts both. A number of the wrong form is an invalid type (1.5 for u32), while
  // an integer outside the range is an invalid value (-1 or 4294967296, with 4294967295 still
  // accepted). Unknown keys are ignored, and null in place of the whole object counts as an object
  // without keys.
  const ExtractCase cases[] = {
      // required text
      {"unlock", R"({})",
       "invalid args `password` for command `unlock`: command unlock missing required key password"},
      {"unlock", R"({"password":null})",
       "invalid args `password` for command `unlock`: invalid type: null, expected a string"},
      {"unlock", R"({"password":5})",
       "invalid args `password` for command `unlock`: invalid type: integer `5`, expected a string"},
      {"unlock", R"({"password":"pw","extra":1})", nullptr},
      {"unlock", R"(null)",
       "invalid args `password` for command `unlock`: command unlock missing required key password"},
      // optional text
      {"ui_kv_set", R"({"key":"k"})", nullptr},
      {"ui_kv_set", R"({"key":"k","value":null})", nullptr},
      {"ui_kv_set", R"({"key":"k","value":true})",
       "invalid args `value` for command `ui_kv_set`: invalid type: boolean `true`, expected a string"},
      // bool and optional bool
      {"capture_screen", R"({"hide":"yes"})",
       "invalid args `hide` for command `capture_screen`: invalid type: string \"yes\", expected a boolean"},
      {"tray_notify", R"({"title":"t","body":"b"})", nullptr},
      {"tray_notify", R"({"title":"t","body":"b","force":1})",
       "invalid args `force` for command `tray_notify`: invalid type: integer `1`, expected a boolean"},
      // u32
      {"chat_before", R"({"user":"a","conv":"b","before":0,"limit":-1})",
       "invalid args `limit` for command `chat_before`: invalid value: integer `-1`, expected u32"},
      {"chat_before", R"({"user":"a","conv":"b","before":0,"limit":1.5})",
       "invalid args `limit` for command `chat_before`: invalid type: floating point `1.5`, expected u32"},
      {"chat_before", R"({"user":"a","conv":"b","before":0,"limit":4294967296})",
       "invalid args `limit` for command `chat_before`: invalid value: integer `4294967296`, expected u32"},
      {"chat_before", R"({"user":"a","conv":"b","before":4294967295,"limit":0})", nullptr},
      // i64 and u64
      {"chat_mark", R"({"user":"a","conv":"b","id":"","gramId":"1","status":-5,"me":"m"})", nullptr},
      {"chat_mark", R"({"user":"a","conv":"b","id":"","gramId":"1","status":9223372036854775808,"me":"m"})",
       "invalid args `status` for command `chat_mark`: invalid value: integer `9223372036854775808`, "
       "expected i64"},
      {"invite_create", R"({"ttlSecs":0})", nullptr},
      {"invite_create", R"({"groupId":null,"ttlSecs":-1})",
       "invalid args `ttlSecs` for command `invite_create`: invalid value: integer `-1`, expected u64"},
      // list of texts
      {"blob_cached", R"({"references":[]})", nullptr},
      {"blob_cached", R"({"references":"b3:00"})",
       "invalid args `references` for command `blob_cached`: invalid type: string \"b3:00\", expected a "
       "sequence"},
      {"blob_cached", R"({"references":["a",1]})",
       "invalid args `references` for command `blob_cached`: invalid type: integer `1`, expected a string"},
      // JSON value: null is a value, absence is not
      {"tray_prefs_set", R"({"patch":null})", nullptr},
      {"tray_prefs_set", R"({})",
       "invalid args `patch` for command `tray_prefs_set`: command tray_prefs_set missing required key "
       "patch"},
      // records and optional lists
      {"llm_model_upsert", R"({"share":null})",
       "invalid args `share` for command `llm_model_upsert`: invalid type: null, expected struct ModelShare"},
      {"send_stream", R"({"sessionId":"s","text":"t"})",
       "invalid args `channel` for command `send_stream`: command send_stream missing required key channel"},
      {"send_stream", R"({"sessionId":"s","text":"t","channel":"c","images":null})", nullptr},
      // extraction stops at the first failure, in table order
      {"change_master", R"({"new":5})",
       "invalid args `old` for command `change_master`: command change_master missing required key old"},
      // commands without keyed arguments take any argument object
      {"platform", R"({})", nullptr},
      {"platform", R"(null)", nullptr},
  };
  for (const ExtractCase& c : cases) {
    const auto* spec = find_command(c.command);
    // Fatal, because the row is dereferenced next; a command renamed in the table stops here with
    // its name.
    ASSERT_NE(spec, nullptr) << c.command;
    auto args = extract_args(*spec, c.args);
    if (c.error == nullptr) {
      // The error is read only when extraction failed, as a successful result has none to print.
      EXPECT_TRUE(args) << c.command << " " << c.args << ": " << (args ? "" : args.error().message);
    } else {
      ASSERT_FALSE(args) << c.command << " " << c.args;
      // The whole text is compared, so a change of wording, quoting or type name in any refusal
      // shows up here.
      EXPECT_EQ(args.error().message, c.error) << c.args;
    }
  }
}

TEST(ExtractArgs, GettersGiveTheCheckedValues) {
  const auto* spec = find_command("roster_update");
  auto args = extract_args(*spec, R"({"id":"x","handle":"h","name":null})");
  ASSERT_TRUE(args);
  EXPECT_EQ(args->text("id"), "x");
  // A null and an absent key read the same through the optional getter: name is null in the input
  // and remark is not there at all.
  EXPECT_EQ(args->opt_text("name"), std::nullopt);
  EXPECT_EQ(args->opt_text("handle"), "h");
  EXPECT_EQ(args->opt_text("remark"), std::nullopt);
  EXPECT_THROW((void)args->text("handle"), std::logic_error);  // another kind
  // A key the row does not have is treated like a wrong kind: a mistake in the calling code,
  // raised as an exception and not as an argument error for the page.
  EXPECT_THROW((void)args->text("nope"), std::logic_error);

  // Both numbers would lose digits in a double. The id is the largest 64-bit unsigned value, and
  // the status is 2^53 + 1, which would come back as 9007199254740992 if it passed through
  // floating point on the way.
  auto mark =
      extract_args(*find_command("chat_mark"),
                   R"({"user":"a","conv":"b","id":"i","gramId":"18446744073709551615","status":9007199254740993,"me":"m"})");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->gram_id("gramId"), 18446744073709551615ULL);
  EXPECT_EQ(mark->i64("status"), 9007199254740993);
}

// Frame ids travel to the page as decimal strings and come back that way; integers still work.
TEST(ExtractArgs, FrameIdsAsStringsOrIntegers) {
  struct Case {
    const char* gram_id;  // JSON text of the member
    std::optional<std::uint64_t> expected;
  };
  // The first id is 2^63, one more than a signed 64-bit integer holds, so the text has to be
  // parsed as unsigned. In text form only plain digits within range pass: a sign, a leading blank,
  // trailing letters or no digits at all are refused. A bare JSON number must be a non-negative
  // integer.
  const Case cases[] = {
      {R"("9223372036854775808")", 9223372036854775808ULL},
      {"42", 42},
      {R"("0")", 0},
      {R"("18446744073709551616")", std::nullopt},  // one past the largest id
      {R"("-1")", std::nullopt},
      {R"(" 7")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("12abc")", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const Case& c : cases) {
    // The member is spliced in as it stands, so a case with its own quotes becomes a JSON string
    // and one without becomes a number.
    const std::string json = std::string(R"({"user":"a","conv":"b","id":"i","gramId":)") + c.gram_id +
                             R"(,"status":1,"me":"m"})";
    auto mark = extract_args(*find_command("chat_mark"), json);
    // Once both sides agree on success or failure, each branch below can read the value or the
    // error without a further check.
    ASSERT_EQ(mark.has_value(), c.expected.has_value()) << c.gram_id;
    if (c.expected) {
      EXPECT_EQ(mark->gram_id("gramId"), *c.expected) << c.gram_id;
    } else {
      // Only the start is compared, since a wrong type, a bad text and a negative number need not
      // share the rest of the wording. It still proves that gramId, and no other argument, was
      // refused.
      EXPECT_TRUE(mark.error().message.starts_with("invalid args `gramId` for command `chat_mark`: "))
          << mark.error().message;
    }
  }
}

}  // namespace

namespace {

// The caller passes just the command name. The field name and the advice in the sentence come from
// the function itself.
TEST(ExtractArgs, StateNotManagedText) {
  EXPECT_EQ(
      app::ipc::state_not_managed_text("tray_sync"),
      "state not managed for field `state` on command `tray_sync`. You must call `.manage()` before using "
      "this command");
}

}  // namespace
