// Expert teams (the profile, its leader and the three member shapes, recognised in their fixed
// order) and expert profiles, read from parsed values and written back.
#include <gtest/gtest.h>

#include "agent/app/personas/expert_profile.hpp"
#include "agent/app/personas/team_profile.hpp"
#include "agent/app/record_cases.hpp"

namespace agent::app {
namespace {

using record_cases::check;
using record_cases::value_reader;

// The leading "!" marks a refusal, both in member_shape below and in the text value_reader gives,
// so this one constant serves the member table and the team profile table.
constexpr const char* kNoMatch = "!data did not match any variant of untagged enum Member";

// Which shape a member was read as, and its written form.
std::string member_shape(const std::string& input) {
  // Broken JSON would throw out of parse before decode_member_value is reached, so every input in
  // the table must be well-formed JSON, even the ones meant to be refused.
  auto member = decode_member_value(base::Json::parse(input));
  if (!member) return "!" + member.error().display();
  // Indexed by the position of the alternative the variant holds, so the words must stand in the
  // order of Member's alternatives: 0 Inline, 1 ExpertRef, 2 AgentRef. Reordering those
  // alternatives without this list would make each row print the wrong shape.
  static constexpr const char* kShapes[] = {"Inline ", "ExpertRef ", "AgentRef "};
  return kShapes[member->index()] + base::write_json_value(serialize_member_value(*member));
}

// Inline is tried first, then ExpertRef, then AgentRef, and the first shape that reads wins. So
// m4, which carries both "agent" and "expert", comes out as ExpertRef, and its "agent" key is
// dropped on writing. A failed inline read is not final: with "model":5 the member falls through
// to AgentRef because "agent" is there, and without a reference key it ends as kNoMatch.
TEST(TeamMembers, ShapesAreTriedInTheirOrder) {
  // The four keys of an inline role, without braces and without "tools", so that each row can
  // append its own keys and close the object. Closed as it is, the role matches nothing: it has no
  // "tools" for Inline and no "expert" or "agent" for the references.
  const std::string role = R"("id":"m1","name":"甲","title":"分析师","prompt":"p")";
  // Each row pairs an input with the exact text expected back, so the rows also fix the order of
  // the written keys and the defaults: an absent "model" is written as null and an absent "brief"
  // as "". Absent and null are not the same for "brief", where null refuses the shape.
  check(
      &member_shape,
      {
          {"{" + role + R"(,"tools":{"mode":"all"}})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"all"},"model":null})"},
          {"{" + role + R"(,"tools":{"mode":"all"},"model":null})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"all"},"model":null})"},
          {"{" + role + R"(,"tools":{"names":["grep"],"mode":"allow"},"model":"m"})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"allow","names":["grep"]},"model":"m"})"},
          // The short forms package authors write read as the stored ones.
          {"{" + role + R"(,"tools":{"all":true},"mode":"inline","brief":"b"})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"all"},"model":null})"},
          {"{" + role + R"(,"tools":{"allow":["grep",7]}})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"allow","names":["grep"]},"model":null})"},
          {"{" + role + R"(,"tools":{"deny":["bash"]}})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"deny","names":["bash"]},"model":null})"},
          {"{" + role + R"(,"tools":{"all":false}})", kNoMatch},
          // Shapes the short form does not name are refused as the market's checks refuse them,
          // never read as every tool; the stored form, where it reads, wins over a short one beside it.
          {"{" + role + R"(,"tools":{"all":"true"}})", kNoMatch},
          {"{" + role + R"(,"tools":{"allow":"grep"}})", kNoMatch},
          {"{" + role + R"(,"tools":[]})", kNoMatch},
          {"{" + role + R"(,"tools":{"mode":"deny"}})", kNoMatch},
          {"{" + role + R"(,"tools":{"mode":"allow","names":["grep"],"all":true}})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"allow","names":["grep"]},"model":null})"},
          {"{" + role + "}", kNoMatch},
          {"{" + role + R"(,"tools":null})", kNoMatch},
          {"{" + role + R"(,"tools":"all"})", kNoMatch},
          {R"({"id":"m2","expert":"e1","name":"乙","title":"t"})",
           R"(ExpertRef {"id":"m2","expert":"e1","name":"乙","title":"t","brief":""})"},
          {R"({"id":"m2","expert":"e1","name":"乙","title":"t","brief":null})", kNoMatch},
          {R"({"id":"m3","agent":"explore","name":"丙","title":"t","brief":"b"})",
           R"(AgentRef {"id":"m3","agent":"explore","name":"丙","title":"t","brief":"b"})"},
          {R"({"id":"m4","agent":"explore","expert":"e1","name":"丁","title":"t"})",
           R"(ExpertRef {"id":"m4","expert":"e1","name":"丁","title":"t","brief":""})"},
          // A complete inline role stays inline whatever else it carries.
          {"{" + role + R"(,"tools":{"mode":"all"},"expert":"e1","agent":"a","mode":"x"})",
           R"(Inline {"id":"m1","name":"甲","title":"分析师","prompt":"p","tools":{"mode":"all"},"model":null})"},
          // A malformed inline value passes the member on to the references.
          {"{" + role + R"(,"tools":{"mode":"all"},"model":5,"agent":"a"})",
           R"(AgentRef {"id":"m1","agent":"a","name":"甲","title":"分析师","brief":""})"},
          {"{" + role + R"(,"tools":{"mode":"ALL"},"expert":"e"})",
           R"(ExpertRef {"id":"m1","expert":"e","name":"甲","title":"分析师","brief":""})"},
          {R"({"id":1,"expert":"e1","name":"n","title":"t"})", kNoMatch},
          {R"({"id":"m","expert":"e1","Name":"n","title":"t"})", kNoMatch},
          {R"(["m","e1","n","t"])", kNoMatch},
          {R"("m")", kNoMatch},
          {"null", kNoMatch},
          {"{}", kNoMatch},
      });
}

// Covers the object form, the positional array form and the refusals, first for a whole team and
// then for its leader alone. The limit in max_members is only read here: 0 and 100 come back
// unchanged, while -1 and 2.5 fail on their type or range.
TEST(TeamProfiles, ReadAndWrite) {
  const std::string leader = R"({"name":"L","title":"组长","prompt":"charter"})";
  // The written leader differs from the input above: the absent model appears as null, and it
  // stands between title and prompt whatever the order of the input keys.
  const std::string leader_out = R"({"name":"L","title":"组长","model":null,"prompt":"charter"})";
  // The smallest team with its defaults filled in. The max_members rows cut the last two
  // characters, "8}", and append "0}" or "100}", so max_members has to stay the last key and its
  // default a single digit.
  const std::string minimal_out =
      R"({"id":"t1","name":"团队","avatar":"","description":"","tags":[],"author":"","version":"","disclaimer":"","leader":)" +
      leader_out + R"(,"members":[],"welcome_prompts":[],"max_members":8})";
  // The extra text goes in after "members", so it must be empty or begin with a comma. It cannot
  // supply members of its own, as the key is already there; rows that need some spell out the
  // whole object.
  const auto profile = [&](const std::string& more) {
    return R"({"id":"t1","name":"团队","leader":)" + leader + R"(,"members":[])" + more + "}";
  };
  // Builds the array form from the first `positions` values. The list holds 13, so a larger
  // argument would index past its end.
  const auto array_of = [&](int positions) {
    // The values follow the order of the fields, ending with members (10th), welcome_prompts
    // (11th) and max_members (12th); the 13th is one too many on purpose. Ten values are enough
    // because the last two fields have defaults, while nine stop before the required members and
    // are refused.
    const std::vector<std::string> values = {R"("t1")", R"("团队")", R"("")", R"("")", "[]", R"("")", R"("")",
                                             R"("")",   leader,      "[]",    "[]",    "8",  "9"};
    std::string out = "[";
    // The comma goes before each value but the first, so array_of(2) gives ["t1","团队"].
    for (int i = 0; i < positions; ++i) out += (i ? "," : "") + values[static_cast<std::size_t>(i)];
    return out + "]";
  };
  // Twenty members with the same id, against a default limit of 8. The text carries its own
  // "members" key, so it is joined to a hand-written object below and not passed to profile().
  std::string twenty = R"(,"members":[)";
  for (int i = 0; i < 20; ++i)
    twenty += std::string(i ? "," : "") + R"({"id":"a","agent":"x","name":"n","title":"t"})";
  twenty += "]";
  // Unknown keys such as "format" are ignored, and an empty leader model stays "" and does not
  // turn into null. One unreadable member refuses the whole team with the member's message, even
  // when the member before it reads well.
  check(
      value_reader(&decode_team_profile_value),
      {
          {profile(""), minimal_out},
          {profile(R"(,"format":"zel-expert-bundle/1","extra":7)"), minimal_out},
          {profile(R"(,"avatar":null)"), "!invalid type: null, expected a string"},
          {R"({"id":"t1","name":"n","leader":{"name":"L","title":"T","prompt":"p","model":""},"members":[]})",
           R"({"id":"t1","name":"n","avatar":"","description":"","tags":[],"author":"","version":"","disclaimer":"","leader":{"name":"L","title":"T","model":"","prompt":"p"},"members":[],"welcome_prompts":[],"max_members":8})"},
          {R"({"id":"t1","name":"n"})", "!missing field `leader`"},
          {R"({"id":"t1","name":"n","leader":)" + leader + "}", "!missing field `members`"},
          {profile(R"(,"max_members":0)"), minimal_out.substr(0, minimal_out.size() - 2) + "0}"},
          {profile(R"(,"max_members":100)"), minimal_out.substr(0, minimal_out.size() - 2) + "100}"},
          {profile(R"(,"max_members":-1)"), "!invalid value: integer `-1`, expected usize"},
          {profile(R"(,"max_members":2.5)"), "!invalid type: floating point `2.5`, expected usize"},
          {R"({"id":"t1","name":"n","leader":)" + leader +
               R"(,"members":[{"id":"a","agent":"x","name":"n","title":"t"},{"id":"b"}]})",
           kNoMatch},
          // Every member's short tools read as the stored ones, the others as they are.
          {R"({"id":"t1","name":"团队","leader":)" + leader +
               R"(,"members":[{"id":"a","agent":"x","name":"n","title":"t"},)"
               R"({"id":"b","name":"n","title":"t","prompt":"p","tools":{"all":true}},)"
               R"({"id":"c","name":"n","title":"t","prompt":"p","tools":{"deny":["bash"]}}]})",
           minimal_out.substr(0, minimal_out.find(R"("members":[])")) +
               R"("members":[{"id":"a","agent":"x","name":"n","title":"t","brief":""},)"
               R"({"id":"b","name":"n","title":"t","prompt":"p","tools":{"mode":"all"},"model":null},)"
               R"({"id":"c","name":"n","title":"t","prompt":"p","tools":{"mode":"deny","names":["bash"]},"model":null}],)"
               R"("welcome_prompts":[],"max_members":8})"},
          {array_of(10), minimal_out},
          {array_of(9), "!invalid length 9, expected struct TeamProfile with 12 elements"},
          {array_of(13), "!invalid length 13, expected fewer elements in array"},
          {"true", "!invalid type: boolean `true`, expected struct TeamProfile"},
      });
  // Decoded directly because only the number of members matters here, not the written text.
  auto big = decode_team_profile_value(
      base::Json::parse(R"({"id":"t1","name":"团队","leader":)" + leader + twenty + "}"));
  // Stops the test on a refusal, as the next line dereferences the result.
  ASSERT_TRUE(big) << big.error().display();
  // All twenty are kept: reading a team neither cuts the list at max_members nor drops repeated
  // ids.
  EXPECT_EQ(big->members.size(), 20u);

  // The length in a refusal is the position of the first required value that is missing, not the
  // length of the input. ["L","组长"] has two values, but position 2 is the model, which may be
  // absent, so the read fails at position 3, the prompt, and reports 3.
  check(value_reader(&decode_team_leader_value),
        {
            {R"(["L","组长",null,"charter"])", leader_out},
            {R"({"name":"L","title":"组长","model":null,"prompt":"charter"})", leader_out},
            {R"(["L","组长"])", "!invalid length 3, expected struct TeamLeader with 4 elements"},
            {R"(["L","组长",null,"charter",1])", "!invalid length 5, expected fewer elements in array"},
            {R"({"name":"L","prompt":"p"})", "!missing field `title`"},
            {R"("L")", "!invalid type: string \"L\", expected struct TeamLeader"},
        });
}

// Same plan as for teams, with one difference in strictness: an unusable "memory" quietly becomes
// null, while an unusable "tools", "avatar" or "skills" refuses the profile.
TEST(ExpertProfiles, ReadAndWrite) {
  // The smallest expert: id, name and prompt are given and the rest are defaults. Tools and memory
  // are written as null when unset, not left out.
  const std::string minimal_out =
      R"({"id":"e1","name":"专家","avatar":"","description":"","tags":[],"author":"","version":"","prompt":"p","skills":[],"connectors":[],"plugins":[],"tools":null,"memory":null,"welcome_prompts":[]})";
  const auto with = [](const std::string& more) {
    return R"({"id":"e1","name":"专家","prompt":"p")" + more + "}";
  };
  // Expected text for a memory word that is accepted. The word must match exactly: "Project" and "
  // project" give minimal_out, as do a number, an object and an empty string.
  const auto memory_out = [&](const std::string& word) {
    std::string out = minimal_out;
    // 13 is the length of the replaced text: 8 for the quoted key, 1 for the colon and 4 for null.
    // If minimal_out lost that key, find would give npos and replace would throw.
    out.replace(out.find(R"("memory":null)"), 13, R"("memory":")" + word + "\"");
    return out;
  };
  const auto array_of = [](int positions) {
    // Fourteen fields in order and a fifteenth value that is one too many, so `positions` may not
    // exceed 15. The prompt is the 8th: array_of(8) is the shortest form that reads, and
    // array_of(7) is refused with length 7.
    const std::vector<std::string> values = {R"("e1")", R"("专家")", R"("")",  R"("")", "[]",
                                             R"("")",   R"("")",     R"("p")", "[]",    "[]",
                                             "[]",      "null",      "null",   "[]",    "1"};
    std::string out = "[";
    for (int i = 0; i < positions; ++i) out += (i ? "," : "") + values[static_cast<std::size_t>(i)];
    return out + "]";
  };
  // A "leader" key, which belongs to teams, is ignored like other unknown keys and does not make
  // an expert invalid.
  check(
      value_reader(&decode_expert_profile_value),
      {
          {with(""), minimal_out},
          {with(R"(,"memory":"project")"), memory_out("project")},
          {with(R"(,"memory":"user")"), memory_out("user")},
          {with(R"(,"memory":"Project")"), minimal_out},
          {with(R"(,"memory":" project")"), minimal_out},
          {with(R"(,"memory":"")"), minimal_out},
          {with(R"(,"memory":1)"), minimal_out},
          {with(R"(,"memory":null)"), minimal_out},
          {with(R"(,"memory":{"scope":"local"})"), minimal_out},
          {with(R"(,"tools":null)"), minimal_out},
          {with(R"(,"tools":"all")"), "!invalid type: string \"all\""},
          {with(R"(,"tools":{"mode":"deny","names":["shell"]})"),
           R"({"id":"e1","name":"专家","avatar":"","description":"","tags":[],"author":"","version":"","prompt":"p","skills":[],"connectors":[],"plugins":[],"tools":{"mode":"deny","names":["shell"]},"memory":null,"welcome_prompts":[]})"},
          {with(R"(,"avatar":null)"), "!invalid type: null, expected a string"},
          {with(R"(,"skills":[1])"), "!invalid type: integer `1`, expected a string"},
          {with(R"(,"leader":{"name":"x"})"), minimal_out},
          {R"({"name":"专家"})", "!missing field `id`"},
          {array_of(8), minimal_out},
          {array_of(7), "!invalid length 7, expected struct ExpertProfile with 14 elements"},
          {array_of(15), "!invalid length 15, expected fewer elements in array"},
          {"3", "!invalid type: integer `3`, expected struct ExpertProfile"},
      });
}

}  // namespace
}  // namespace agent::app
