/*
 * Checks that a session event and its one-line JSON form turn into each other under fixed rules.
 * Sample lines go through read_session_event, and the event goes back through write_session_event,
 * whose output is compared as text. The writer has one form, with fixed member order, defaults
 * spelled out and UTC times, while the reader also takes looser lines. Separate tables hold lines
 * that must survive unchanged, lines that come back in full form and lines that must fail with a
 * given text. The remaining tests cover the time format, the nesting limit and the key lookup.
 */
#include "agent/core/session_event.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agent/core/event_time.hpp"

namespace agent {
namespace {

using namespace std::chrono;

// Builds a time from whole seconds since the Unix epoch plus a nanosecond part. The base second
// used below, 1741064767, is 20151 days and 18367 seconds, which gives 2025-03-04 at 05:06:07 UTC.
base::SystemTime at(std::int64_t seconds, std::int64_t nanos = 0) {
  // The parameter hides the name seconds that the using directive brings in, so the type must be
  // written with its full name. The sum is in nanoseconds, and the cast drops what the clock's own
  // duration cannot hold; the nine-digit case below passes only with a clock that counts
  // nanoseconds.
  return base::SystemTime(
      duration_cast<base::SystemTime::duration>(std::chrono::seconds(seconds) + nanoseconds(nanos)));
}

TEST(SessionEvent, FirstTurnStartedIsWrittenAsTheGoldenLine) {
  // The 120'000'000 nanoseconds must come out as .120 and not .12, and the user input mixes plain
  // UTF-8 text, written as it is, with quotes, which need a backslash.
  const SessionEvent event{1, at(1741064767, 120'000'000), EventKind::TurnStarted{1, "你好 \"世界\""}};
  EXPECT_EQ(
      write_session_event(event),
      R"({"seq":1,"ts":"2025-03-04T05:06:07.120Z","kind":"turn_started","turn":1,"user_input":"你好 \"世界\""})");
}

// The fraction is cut to the fewest groups of three digits that lose nothing: none for a whole
// second, three for milliseconds, six for microseconds, nine for the rest. So 120'000 ns, which is
// 120 microseconds, gives .000120 with its last zero kept.
TEST(SessionEvent, TimeStampsCarryTheShortestExactFraction) {
  EXPECT_EQ(format_event_time(at(1741064767)), "2025-03-04T05:06:07Z");
  EXPECT_EQ(format_event_time(at(1741064767, 250'000'000)), "2025-03-04T05:06:07.250Z");
  EXPECT_EQ(format_event_time(at(1741064767, 120'000)), "2025-03-04T05:06:07.000120Z");
  EXPECT_EQ(format_event_time(at(1741064767, 123'456'789)), "2025-03-04T05:06:07.123456789Z");
  EXPECT_EQ(format_event_time(at(0)), "1970-01-01T00:00:00Z");
}

TEST(SessionEvent, OffsetTimesAreReadAsUtc) {
  // 16:05:09 at +08:00 is 08:05:09 in UTC. The offset is used up while reading, so the written
  // line ends in Z and the original zone cannot be recovered from the event.
  const auto e = read_session_event(R"({"seq":3,"ts":"2025-03-04T16:05:09+08:00","kind":"note","text":"x"})");
  ASSERT_TRUE(e) << e.error().display();
  EXPECT_EQ(write_session_event(*e), R"({"seq":3,"ts":"2025-03-04T08:05:09Z","kind":"note","text":"x"})");
  // A negative offset is added to the clock time: 00:30 at -01:30 is 02:00 UTC.
  EXPECT_EQ(parse_event_time("2025-03-04T00:30:00-01:30"), parse_event_time("2025-03-04T02:00:00Z"));
  // The letters t and z may be lower case, and a fraction may have any digit count on reading: .1
  // means 100'000'000 ns, although the writer would put .100.
  EXPECT_EQ(parse_event_time("2025-03-04t05:06:07.1z"), at(1741064767, 100'000'000));
  // One broken rule per text: no zone, a day the month does not have, hour 24, a point with no
  // digits after it, an offset without its colon, a two-digit year, and no text at all.
  for (const char* bad : {"2025-03-04T05:06:07", "2025-02-30T00:00:00Z", "2025-03-04T24:00:00Z",
                          "2025-03-04T05:06:07.Z", "2025-03-04T05:06:07+0800", "25-03-04T05:06:07Z", ""}) {
    EXPECT_FALSE(parse_event_time(bad)) << bad;
  }
}

// One line of every kind, with every optional present and absent somewhere.
const std::vector<std::string> kEveryKind = {
    R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"turn_started","turn":1,"user_input":"hi"})",
    R"({"seq":2,"ts":"2025-03-04T05:06:07.000001Z","kind":"user_message","text":"看图","images":[{"path":"attachments/a.png","mime":"image/png","bytes":18446744073709551615,"sent_as":"image_url"},{"path":"attachments/b.png","mime":"image/png","bytes":1,"sent_as":null}],"files":[{"name":"a.pdf","path":"attachments/a.pdf","bytes":3,"kind":"pdf"}]})",
    R"({"seq":3,"ts":"2025-03-04T05:06:07.000000001Z","kind":"model_message","text":null,"tool_calls":[]})",
    R"({"seq":4,"ts":"2025-03-04T05:06:07Z","kind":"model_message","text":"ok","tool_calls":[{"id":"c1","name":"shell","input":{"cmd":"ls","n":[1,2.5,null]}}]})",
    R"({"seq":5,"ts":"2025-03-04T05:06:07Z","kind":"reasoning","text":"想一想"})",
    R"({"seq":6,"ts":"2025-03-04T05:06:07Z","kind":"tool_invoked","call":{"id":"c1","name":"shell","input":null}})",
    R"({"seq":7,"ts":"2025-03-04T05:06:07Z","kind":"guard_decision","call_id":"c1","phase":"pre-execute","guard":"auth","decision":"allow"})",
    R"({"seq":8,"ts":"2025-03-04T05:06:07Z","kind":"guard_decision","call_id":"c1","phase":"post-execute","guard":"plan_mode","decision":"deny","reason":"不行"})",
    R"({"seq":9,"ts":"2025-03-04T05:06:07Z","kind":"guard_decision","call_id":"c1","phase":"pre-execute","guard":"approval","decision":"need_approval","reason":"r"})",
    R"({"seq":10,"ts":"2025-03-04T05:06:07Z","kind":"approval_requested","call_id":"c1","tool":"shell","reason":"r","summary":"","group":null})",
    R"({"seq":11,"ts":"2025-03-04T05:06:07Z","kind":"approval_requested","call_id":"c1","tool":"t","reason":"r","summary":"s","group":"mcp:x"})",
    R"({"seq":12,"ts":"2025-03-04T05:06:07Z","kind":"approval_resolved","call_id":"c1","approved":true,"by":"user"})",
    R"({"seq":13,"ts":"2025-03-04T05:06:07Z","kind":"tool_result","call_id":"c1","ok":false,"output":{"error":"x"}})",
    R"({"seq":14,"ts":"2025-03-04T05:06:07Z","kind":"question_asked","request_id":"q1","questions":[{"id":"a","header":"h","question":"Q?","options":[{"label":"是","description":""}],"multiple":true,"from":"sub/x"}]})",
    R"({"seq":15,"ts":"2025-03-04T05:06:07Z","kind":"question_resolved","request_id":"q1","answered":true,"by":"user","answers":{"b":["是"],"a":"x"}})",
    R"({"seq":16,"ts":"2025-03-04T05:06:07Z","kind":"form_asked","request_id":"f1","form":{"title":"发票复核","description":"","nav":"tabs","sections":[{"title":"","fields":[{"key":"k","label":"L","type":"number","value":12.5,"options":[],"required":true,"placeholder":"","max_len":null}],"table":{"key":"t","columns":[{"key":"c","label":"C","type":"select","width":120,"options":["a"],"options_follow":"d","options_map":{"a":["x"],"b":[]},"required":false}],"rows":[[1,"x",null]],"row_sum":null,"group_by":"c","min_rows":0,"max_rows":5,"allow_add_rows":true}},{"title":"s2","fields":[],"table":null}]}})",
    R"({"seq":17,"ts":"2025-03-04T05:06:07Z","kind":"form_resolved","request_id":"f1","answered":false,"by":"timeout","values":{}})",
    R"({"seq":18,"ts":"2025-03-04T05:06:07Z","kind":"turn_ended","turn":1,"reason":"max_steps","steps":3,"usage":{"input":10,"output":0,"cached_input":null}})",
    R"({"seq":19,"ts":"2025-03-04T05:06:07Z","kind":"turn_ended","turn":2,"reason":"error","steps":0,"usage":null})",
    R"({"seq":20,"ts":"2025-03-04T05:06:07Z","kind":"compacted","up_to_seq":19,"summary":"s","reason":"overflow"})",
    R"({"seq":21,"ts":"2025-03-04T05:06:07Z","kind":"tool_outputs_pruned","call_ids":["c1","c2"]})",
    R"({"seq":22,"ts":"2025-03-04T05:06:07Z","kind":"note","text":"计划模式已开启"})",
    R"({"seq":0,"ts":"2025-03-04T05:06:07Z","kind":"mcp_status_changed","name":"gh","status":"failed","error":"boom","tools_count":0,"warnings":["w"]})",
    R"({"seq":0,"ts":"2025-03-04T05:06:07Z","kind":"skills_changed","count":7})",
    R"({"seq":0,"ts":"2025-03-04T05:06:07Z","kind":"session_title_changed","title":"标题"})",
};

// Works only because each line of kEveryKind is already in the writer's own form: members in its
// order, optional ones spelled out. The samples also carry values that are easily lost, such as a
// bytes count of 18446744073709551615, the largest unsigned 64-bit number, which neither a double
// nor a signed integer can hold, and an answers object whose key b must stay before a.
TEST(SessionEvent, EveryKindRoundTripsByteForByte) {
  // One flag per kind name, set through the index of the kind's variant below. The name list must
  // therefore be at least as long as the variant, as operator[] does not check its range.
  std::vector<bool> kinds_seen(event_kind_names().size());
  for (const auto& line : kEveryKind) {
    const auto e = read_session_event(line);
    // Must be an ASSERT: the lines after it dereference the event, which is not there when reading
    // failed.
    ASSERT_TRUE(e) << line << "\n" << e.error().display();
    // Compares text and not parsed values, so a change in member order, spacing, number form or
    // escaping shows up here.
    EXPECT_EQ(write_session_event(*e), line);
    kinds_seen[e->kind.index()] = true;
    // The same rules hold for an event held as a parsed value.
    const auto v = decode_session_event_value(Json::parse(line));
    // The second way in: the line is parsed to a Json value first and then decoded. Comparing
    // whole events, and not their text, shows that both ways fill every compared member alike.
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(*v, *e);
  }
  // Several kinds have more than one line, so distinct kinds are counted and not lines. A new kind
  // needs a sample line in kEveryKind and a higher number here.
  EXPECT_EQ(std::ranges::count(kinds_seen, true), 20);
}

// Lines that read, and the line they are written back as.
TEST(SessionEvent, LenientLinesReadAndWriteBackInFullForm) {
  // Each pair is the line read and the line expected back. In the form case the key b of
  // options_map stands twice: the later value wins, and the result is written as a then b, unlike
  // a repeated member of the event itself, which is an error. An absent images list becomes an
  // empty one, while an explicit null there fails, as the next test shows.
  const std::vector<std::pair<std::string, std::string>> cases = {
      // any member order, unknown members skipped
      {R"({"kind":"note","extra":[1,{"a":2}],"text":"t","seq":5,"ts":"2025-03-04T05:06:07Z"})",
       R"({"seq":5,"ts":"2025-03-04T05:06:07Z","kind":"note","text":"t"})"},
      // defaults of absent members
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"user_message","text":"x"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"user_message","text":"x","images":[],"files":[]})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"model_message"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"model_message","text":null,"tool_calls":[]})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"reasoning"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"reasoning","text":""})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"skills_changed"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"skills_changed","count":0})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"approval_requested","call_id":"c","tool":"t","reason":"r"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"approval_requested","call_id":"c","tool":"t","reason":"r","summary":"","group":null})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"question_resolved","request_id":"q","answered":false,"by":"canceled"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"question_resolved","request_id":"q","answered":false,"by":"canceled","answers":{}})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"turn_ended","turn":1,"reason":"stopped","steps":1})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"turn_ended","turn":1,"reason":"stopped","steps":1,"usage":null})"},
      // allow drops a reason; the decision may come before the event's own members
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"guard_decision","decision":"allow","reason":"x","call_id":"c","phase":"pre-execute","guard":"g"})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"guard_decision","call_id":"c","phase":"pre-execute","guard":"g","decision":"allow"})"},
      // the kind's members before `kind`
      {R"({"text":"early","seq":2,"ts":"2025-03-04T05:06:07Z","kind":"note"})",
       R"({"seq":2,"ts":"2025-03-04T05:06:07Z","kind":"note","text":"early"})"},
      // a record's unknown member, and the form's defaults
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"tool_invoked","call":{"id":"c1","name":"shell","extra":{"a":[1,2]}}})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"tool_invoked","call":{"id":"c1","name":"shell","input":null}})"},
      {R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"form_asked","request_id":"f","form":{"title":"T","sections":[{"fields":[{"key":"k","label":"l","type":"text"}],"table":{"columns":[{"key":"c","label":"C","type":"select","options_map":{"b":["1"],"a":["2"],"b":["3"]}}]}}]}})",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"form_asked","request_id":"f","form":{"title":"T","description":"","nav":"","sections":[{"title":"","fields":[{"key":"k","label":"l","type":"text","value":null,"options":[],"required":false,"placeholder":"","max_len":null}],"table":{"key":"","columns":[{"key":"c","label":"C","type":"select","width":null,"options":[],"options_follow":null,"options_map":{"a":["2"],"b":["3"]},"required":false}],"rows":[],"row_sum":null,"group_by":null,"min_rows":0,"max_rows":0,"allow_add_rows":false}}]}})"},
      // whitespace around the object
      {" \t{\"seq\":1,\"ts\":\"2025-03-04T05:06:07Z\",\"kind\":\"note\",\"text\":\"t\"} \r",
       R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"note","text":"t"})"},
  };
  // Only the written text is checked. A default that was read wrongly still shows, because the
  // writer spells out the members that the input left out.
  for (const auto& [line, written] : cases) {
    const auto e = read_session_event(line);
    ASSERT_TRUE(e) << line << "\n" << e.error().display();
    EXPECT_EQ(write_session_event(*e), written);
  }
}

// Lines that fail, and a text the error must hold (the member or value it names).
TEST(SessionEvent, BadLinesFailNamingTheMember) {
  // The ts member with its trailing comma, put into most lines so that the fault under test is the
  // only one. Lines that test ts itself, or its absence, spell out their start instead.
  const std::string head = R"("ts":"2025-03-04T05:06:07Z",)";
  // Each pair is a line and a part of its error text. Where a member's value is at fault, its name
  // comes first, and for a nested value that is the event's own member: a bad bytes inside files
  // is reported under files. Numbers are judged by how they are written, so 2.0 and 1e2 are
  // refused for seq, and 18446744073709551616 is one above the largest value that fits. Repeated
  // members fail whether they stand before or after kind, and names of variants must match in case
  // and in hyphens.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"seq":-1,)" + head + R"("kind":"note","text":"t"})", "seq: invalid value: integer `-1`"},
      {R"({"seq":2.0,)" + head + R"("kind":"note","text":"t"})", "seq: invalid type: floating point"},
      {R"({"seq":1e2,)" + head + R"("kind":"note","text":"t"})", "seq: invalid type: floating point"},
      {R"({"seq":18446744073709551616,)" + head + R"("kind":"note","text":"t"})", "seq: "},
      {R"({"seq":1,"seq":1,)" + head + R"("kind":"note","text":"t"})", "duplicate field `seq`"},
      {R"({"seq":1,"kind":"note","text":"t"})", "missing field `ts`"},
      {R"({"seq":1,"ts":"2025-03-04 05:06","kind":"note","text":"t"})", "ts: invalid value"},
      {R"({"seq":1,"ts":5,"kind":"note","text":"t"})", "ts: invalid type"},
      {R"({"seq":1,)" + head + R"("text":"t"})", "missing field `kind`"},
      {R"({"seq":1,)" + head + R"("kind":"Note","text":"t"})",
       "kind: unknown variant `Note`, expected one of `turn_started`"},
      {R"({"seq":1,)" + head + R"("kind":"tool_call"})", "unknown variant `tool_call`"},
      {R"({"seq":1,)" + head + R"("kind":"note","kind":"note","text":"t"})", "duplicate field `kind`"},
      {R"({"seq":1,)" + head + R"("kind":"note","text":"t","text":"t"})", "duplicate field `text`"},
      {R"({"seq":1,"text":"t","text":"t",)" + head + R"("kind":"note"})", "duplicate field `text`"},
      {R"({"seq":1,)" + head + R"("kind":"note"})", "missing field `text`"},
      {R"({"seq":1,)" + head + R"("kind":"user_message","text":"x","images":null})",
       "images: invalid type: null"},
      {R"({"seq":1,)" + head + R"("kind":"reasoning","text":null})", "text: invalid type: null"},
      {R"({"seq":1,)" + head + R"("kind":"turn_ended","turn":1,"reason":"cancelled","steps":1})",
       "reason: unknown variant `cancelled`"},
      {R"({"seq":1,)" + head + R"("kind":"compacted","up_to_seq":1,"summary":"s","reason":"Manual"})",
       "reason: unknown variant `Manual`"},
      {R"({"seq":1,)" + head +
           R"("kind":"guard_decision","call_id":"c","phase":"pre_execute","guard":"g","decision":"allow"})",
       "phase: unknown variant `pre_execute`"},
      {R"({"seq":1,)" + head +
           R"("kind":"guard_decision","call_id":"c","phase":"pre-execute","guard":"g","decision":"need_approval"})",
       "missing field `reason`"},
      {R"({"seq":1,)" + head +
           R"("kind":"guard_decision","call_id":"c","phase":"pre-execute","guard":"g","decision":"maybe"})",
       "unknown variant `maybe`"},
      {R"({"seq":1,)" + head + R"("kind":"guard_decision","call_id":"c","phase":"pre-execute","guard":"g"})",
       "missing field `decision`"},
      {R"({"seq":1,)" + head + R"("kind":"form_resolved","request_id":"f","by":"user"})",
       "missing field `answered`"},
      {R"({"seq":1,)" + head +
           R"("kind":"question_resolved","request_id":"q","answered":true,"by":"user","answers":[]})",
       "answers: invalid type: sequence"},
      {R"({"seq":1,)" + head + R"("kind":"tool_invoked","call":{"id":"c","id":"c","name":"n"}})",
       "call: duplicate field `id`"},
      {R"({"seq":1,)" + head +
           R"("kind":"user_message","text":"x","files":[{"name":"a","path":"p","bytes":1.5,"kind":"text"}]})",
       "files: invalid type: floating point"},
      {R"({"seq":1,)" + head + R"("kind":"note","text":"t"} x)", "trailing characters"},
      {R"([1,"2025-03-04T05:06:07Z","note"])", "invalid type: sequence"},
  };
  // The expected text may stand anywhere in the error, so wording around it can change without
  // breaking the table.
  for (const auto& [line, expected] : cases) {
    const auto e = read_session_event(line);
    // Stops here when a line is read after all, since there would be no error for the next check
    // to look into.
    ASSERT_FALSE(e) << line;
    EXPECT_NE(e.error().display().find(expected), std::string::npos) << line << "\n" << e.error().display();
  }
}

// For example, nested(2) is [[]], and nested(0) is an empty string, which is no JSON value.
std::string nested(int levels) {  // `levels` arrays, one inside the other
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// The limit counts the event object as well: with 127 arrays inside it there are 128 levels, which
// read, and with 128 arrays there are 129, which fail.
TEST(SessionEvent, ReadsOneHundredTwentyEightLevelsAndNoMore) {
  // Ends right after the colon of output, so that the arrays become its value; each use adds the
  // brace that closes the event.
  const std::string head =
      R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"tool_result","call_id":"c","ok":true,"output":)";
  // The event is the first level.
  EXPECT_TRUE(read_session_event(head + nested(127) + "}"));
  // Kept in a variable because the error text is checked too: the failure has to come from the
  // depth and not from some other fault in the line.
  const auto deep = read_session_event(head + nested(128) + "}");
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().message.find("recursion limit exceeded"), std::string::npos)
      << deep.error().display();
  // Also in a member that is skipped.
  const std::string note = R"({"seq":1,"ts":"2025-03-04T05:06:07Z","kind":"note","text":"t","extra":)";
  // The member extra is unknown to a note and its value is thrown away, yet skipping it must count
  // levels in the same way, or a deep value there would pass the limit.
  EXPECT_TRUE(read_session_event(note + nested(127) + "}"));
  EXPECT_FALSE(read_session_event(note + nested(128) + "}"));
}

// The id of a key is its place in the order in which the event's own members are written, counted
// from 0. For an approval request that is call_id, tool, reason, summary, group, so summary is 3.
// Both events have five such members, and 5 stands for any other key.
TEST(SessionEvent, FieldKeysOfApprovalAndConnectorEvents) {
  EXPECT_EQ(approval_requested_event_field_id("call_id"), 0);
  EXPECT_EQ(approval_requested_event_field_id("summary"), 3);
  EXPECT_EQ(approval_requested_event_field_id("group"), 4);
  EXPECT_EQ(mcp_status_changed_event_field_id("error"), 2);
  EXPECT_EQ(mcp_status_changed_event_field_id("tools_count"), 3);
  EXPECT_EQ(mcp_status_changed_event_field_id("name"), 0);
  // Near misses in case, trailing space and underscore, the empty key, and names that belong to
  // other kinds: the lookup must compare whole keys exactly.
  for (const char* key : {"Call_id", "call_id ", "callid", "", "error", "name", "approved", "ok"}) {
    EXPECT_EQ(approval_requested_event_field_id(key), 5) << key;
  }
  // A key of the same length or with the same start as tools_count must not be taken for it, and
  // call_id, which is 0 for the other event, is unknown here.
  for (const char* key : {"tools_counts", "tool_count", "toolsCount", "call_id", "output"}) {
    EXPECT_EQ(mcp_status_changed_event_field_id(key), 5) << key;
  }
}

}  // namespace
}  // namespace agent
