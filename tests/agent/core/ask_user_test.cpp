// The question tool's reader and results, the plan approval pieces and the question record's keys.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <sstream>

#include "agent/core/ask_user.hpp"
#include "agent/core/exit_plan.hpp"
#include "base/json_record.hpp"
#include "support/temp_dir.hpp"

namespace agent {
namespace {

namespace fs = std::filesystem;

// Counts whole pieces, not bytes: repeat("问", 210) is 210 characters but 630 bytes in UTF-8. The
// limit tests below therefore show that limits are measured in characters.
std::string repeat(const std::string& piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

Json opt(const std::string& label) { return Json{{"label", label}, {"description", "d"}}; }

// Fills in a key only when it is absent, so a case states just the field it is about. An empty or
// malformed value given by the case stays as it is, because presence is tested and not content.
Json q(Json fields) {
  if (!fields.contains("question")) fields["question"] = "问?";
  if (!fields.contains("options")) fields["options"] = Json::array({opt("A"), opt("B")});
  return fields;
}

// The questions read from `args`, as written, or "!" and the error text.
std::string read(const Json& args) {
  const auto questions = parse_ask_questions(args);
  if (!questions) return "!" + questions.error();
  std::string out;
  // The line break after each question puts their number and order into the compared text as well:
  // three questions read must give exactly three lines.
  for (const auto& question : *questions) out += base::json::encode(question) + "\n";
  return out;
}

// Refusals come first, then the inputs that are accepted. Messages count questions from 1, and one
// bad question refuses the whole list: two good ones followed by a blank label give only the error
// for 第 3 问.
TEST(AskUser, ReadsQuestionsWithTheirLimitsCutsAndIds) {
  struct Case {
    Json args;
    std::string expected;
  };
  const Json three_options = Json::array({opt("A"), opt("B"), opt("C")});
  // A missing key, a value that is not an array and arguments that are not an object share one
  // message, while an empty array has its own. The accepted cases compare encoded text, so they
  // also fix the key order and the defaults: header 提问, multiple false, from empty.
  const std::vector<Case> cases = {
      {Json::object(), "!缺少 questions 数组"},
      {Json{{"questions", "scene?"}}, "!缺少 questions 数组"},
      {Json::array(), "!缺少 questions 数组"},
      {Json{{"questions", Json::array()}}, "!questions 不能为空"},
      {Json{{"questions", Json::array({"text"})}}, "!第 1 问缺少 question 文本"},
      {Json{{"questions", Json::array({q({{"question", " \u3000 "}})})}}, "!第 1 问缺少 question 文本"},
      {Json{{"questions", Json::array({q({}), q({{"options", "A"}})})}}, "!第 2 问缺少 options"},
      {Json{{"questions", Json::array({q({}), q({}), q({{"options", Json::array({opt("A"), opt("  ")})}})})}},
       "!第 3 问存在空 label 选项"},
      {Json{{"questions", Json::array({q({{"options", Json::array({Json{{"description", "x"}}})}})})}},
       "!第 1 问存在空 label 选项"},
      {Json{{"questions", Json::array({q({{"options", Json::array()}})})}}, "!第 1 问 options 为空"},
      // Only the first four options; a fifth bad one is never looked at.
      {Json{
           {"questions",
            Json::array({q({{"id", "x"},
                            {"options", Json::array({opt("1"), opt("2"), opt("3"), opt("4"), opt("")})}})})}},
       R"({"id":"x","header":"提问","question":"问?","options":[{"label":"1","description":"d"},{"label":"2","description":"d"},{"label":"3","description":"d"},{"label":"4","description":"d"}],"multiple":false,"from":""})"
       "\n"},
      // Four questions: three asked; ids from their numbers; one option is enough; "true" is not a boolean.
      {Json{{"questions", Json::array({q({{"options", Json::array({opt("A")})}, {"multiple", "true"}}),
                                       q({{"multiple", true}}), q({}), q({})})}},
       R"({"id":"q1","header":"提问","question":"问?","options":[{"label":"A","description":"d"}],"multiple":false,"from":""})"
       "\n"
       R"({"id":"q2","header":"提问","question":"问?","options":[{"label":"A","description":"d"},{"label":"B","description":"d"}],"multiple":true,"from":""})"
       "\n"
       R"({"id":"q3","header":"提问","question":"问?","options":[{"label":"A","description":"d"},{"label":"B","description":"d"}],"multiple":false,"from":""})"
       "\n"},
  };
  // The cases have no names, so the arguments are printed to tell which one failed.
  for (const auto& c : cases) EXPECT_EQ(read(c.args), c.expected) << c.args.dump();
}

TEST(AskUser, MakesIdsUniqueAndCutsTexts) {
  // A null entry stands for a question without an id key. The parsed result is used unchecked, so
  // a list given here must be one that parses, and at most three of its questions come back.
  const auto ids = [](std::initializer_list<Json> given) {
    Json list = Json::array();
    for (const auto& id : given) list.push_back(id.is_null() ? q({}) : q({{"id", id}}));
    std::string out;
    const auto questions = parse_ask_questions(Json{{"questions", list}});
    for (const auto& question : *questions) out += question.id + " ";
    return out;
  };
  // The third question repeats scene, but scene_2 is already held by the first question, so the
  // suffix is applied once more and gives scene_2_2.
  EXPECT_EQ(ids({"scene_2", "scene", "scene"}), "scene_2 scene scene_2_2 ");
  EXPECT_EQ(ids({"scene", "scene"}), "scene scene_2 ");
  // Ids are trimmed before they are compared, so " a " already counts as a. The third use gets a_3
  // and not a_2_2: the suffix follows how often the id was given.
  EXPECT_EQ(ids({" a ", "a", "a"}), "a a_2 a_3 ");
  // The question without an id takes q1 from its number, so the q1 given after it has to become
  // q1_2. A blank id counts as missing, and the third question gets q3.
  EXPECT_EQ(ids({nullptr, "q1", "  "}), "q1 q1_2 q3 ");

  const auto read_one = [](Json fields) {
    // The lambda returns a copy, since its deduced return type drops the reference from front(). A
    // reference would dangle, because the parsed result is a temporary that dies with this
    // statement.
    return parse_ask_questions(Json{{"questions", {q(std::move(fields))}}})->front();
  };
  // Each text is both padded and over its limit, so the results show which comes first, the trim
  // or the cut.
  const AskQuestion cut = read_one(
      {{"header", " 一二三四五六七八九十壹贰叁肆 "},
       {"question", "  " + repeat("问", 210) + " "},
       {"options",
        Json::array({Json{{"label", " " + repeat("选", 40)}, {"description", " " + repeat("x", 150)}}})}});
  // The header has fourteen characters and keeps twelve. They start at 一, so the leading space was
  // removed before counting; cutting first would have spent one of the twelve on it.
  EXPECT_EQ(cut.header, "一二三四五六七八九十壹贰");
  EXPECT_EQ(cut.question, repeat("问", 200));
  EXPECT_EQ(cut.options[0].label, repeat("选", 30));
  EXPECT_EQ(cut.options[0].description, " " + repeat("x", 99));  // not trimmed, then cut
  // A header of spaces is empty once trimmed and gets the same default as a missing one.
  EXPECT_EQ(read_one({{"header", "   "}}).header, "提问");
}

TEST(AskUser, DescribesTheToolAndItsResults) {
  const ToolSpec spec = ask_user_descriptor();
  EXPECT_EQ(spec.name, "ask_user");
  EXPECT_TRUE(spec.user_interactive);
  EXPECT_TRUE(spec.traits.read_only);
  // Comparing with traits that have nothing but read_only set checks the rest too: a trait
  // switched on by mistake in the descriptor fails here without being named.
  ToolTraits traits;
  traits.read_only = true;
  EXPECT_EQ(spec.traits, traits);
  EXPECT_EQ(
      spec.parameters.dump().substr(0, 120),
      R"({"type":"object","properties":{"questions":{"type":"array","items":{"type":"object","properties":{"id":{"type":"string",)");
  EXPECT_EQ(spec.parameters["properties"]["questions"]["items"]["required"].dump(),
            R"(["question","options"])");
  EXPECT_EQ(spec.parameters["required"].dump(), R"(["questions"])");

  // The third member, who or what ended the question, is left out of an answered result. It
  // appears only in the note of an unanswered one.
  EXPECT_EQ(ask_user_output({true, Json{{"scene", {"A", "B"}}}, "user"}).value.dump(),
            R"({"answers":{"scene":["A","B"]}})");
  // No answer is still a successful call: the model is told to choose a default and go on, instead
  // of getting a tool error.
  const ToolOutput timed_out = ask_user_output({false, Json::object(), "timeout"});
  EXPECT_TRUE(timed_out.ok);
  EXPECT_EQ(
      timed_out.value.dump(),
      R"({"answers":{},"dismissed":true,"note":"用户未回答（timeout），请自行选择合理默认继续，不要反复追问"})");

  // Calls the tool directly, which its own message says should not happen. The call must end in an
  // ordinary failed output, not in an exception or an error in place of an output.
  boost::asio::io_context io;
  AskUserTool tool;
  auto result = boost::asio::co_spawn(io, tool.call(Json::object(), ToolContext{}), boost::asio::use_future);
  // Must come before get(): nothing else runs this context, so waiting on the future first would
  // block for good.
  io.run();
  const ToolCallResult fallback = result.get();
  ASSERT_TRUE(fallback);
  EXPECT_FALSE(fallback->ok);
  EXPECT_EQ(fallback->value["error"],
            "ask_user is managed by the kernel (user_interactive); this fallback should not be reached");
}

TEST(AskQuestionKeys, MatchesTheSixKeysExactly) {
  struct Case {
    std::string key;
    int id;
  };
  // Ids 0 to 5 follow the order of the fields, and 6 is the answer for any other key. Matching is
  // exact: a capital, a missing letter or a trailing space gives 6, and so does label, which
  // belongs to an option.
  for (const auto& c : std::vector<Case>{{"id", 0},
                                         {"header", 1},
                                         {"question", 2},
                                         {"options", 3},
                                         {"multiple", 4},
                                         {"from", 5},
                                         {"Question", 6},
                                         {"option", 6},
                                         {"label", 6},
                                         {"", 6},
                                         {"multiple ", 6}}) {
    EXPECT_EQ(ask_question_field_id(c.key), c.id) << c.key;
  }
  // In array form the values are taken by position, so "f" lands in from, the sixth field. The
  // option inside has no description and is accepted all the same.
  const auto array_form = base::json::parse_text<AskQuestion>(R"(["i","h","q",[{"label":"A"}],true,"f"])");
  ASSERT_TRUE(array_form) << array_form.error().message;
  EXPECT_EQ(array_form->from, "f");
  // An array cannot leave fields out the way an object can: two of six elements is an error that
  // names the expected count.
  const auto short_array = base::json::parse_text<AskQuestion>(R"(["i","h"])");
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().message.find("struct AskQuestion with 6 elements"), std::string::npos)
      << short_array.error().message;
  // An unknown key is passed over together with its nested value, and the absent id, header,
  // multiple and from do not stop the read.
  const auto skipped =
      base::json::parse_text<AskQuestion>(R"({"question":"Q","options":[],"extra":{"a":[1,{}]}})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->question, "Q");
}

TEST(ExitPlan, ReadsThePlanArgument) {
  EXPECT_EQ(exit_plan_store(Json{{"plan", "  # 计划\n"}}).value(), "# 计划");
  // A missing key, a blank text, a number and arguments that are not an object all read as no
  // plan.
  for (const Json& bad : {Json::object(), Json{{"plan", " \n\t "}}, Json{{"plan", 5}}, Json::array()})
    EXPECT_EQ(exit_plan_store(bad).error(), "缺少 plan 字段（提交完整的结构化计划文本）") << bad.dump();
  // One character over the limit is cut without an error. The kept text is 200000 characters, or
  // 600000 bytes.
  EXPECT_EQ(exit_plan_store(Json{{"plan", repeat("计", 200001)}}).value(), repeat("计", 200000));
  const ToolSpec spec = exit_plan_descriptor();
  EXPECT_EQ(spec.name, "exit_plan");
  EXPECT_TRUE(spec.user_interactive && spec.traits.read_only);
  EXPECT_EQ(
      spec.parameters.dump(),
      R"({"type":"object","properties":{"plan":{"type":"string","description":"完整的结构化计划文本（markdown）：目标 / 步骤 / 涉及文件 / 风险 / 验证方式"}},"required":["plan"]})");
  // The id plan_approval matters beyond display: it is the key under which the approval code looks
  // for the answer.
  const auto question = plan_approval_question();
  ASSERT_EQ(question.size(), 1u);
  EXPECT_EQ(
      base::json::encode(question[0]),
      R"x({"id":"plan_approval","header":"计划审批","question":"计划已就绪，是否批准并开始实现？","options":[{"label":"批准并开始实现 (Recommended)","description":"退出计划模式，授权按计划实施（可写文件）"},{"label":"继续调整计划","description":"保持计划模式，继续补充调研、调整计划"}],"multiple":false,"from":""})x");
}

// Approval needs an array whose first entry is exactly the approve label. A note from the user
// turns it into a refusal that quotes the note, and a label without its space, a leading 5 or a
// bare string is no approval either.
TEST(ExitPlan, JudgesTheAnswerAndBuildsTheResult) {
  struct Case {
    Json answer;  // the value under "plan_approval"; null: the key is missing
    bool approved;
    std::string lead;  // the start of the not-approved output
  };
  const std::string approve = kPlanApproveLabel;
  const std::string keep = "用户选择继续调整计划。";
  // When there are several notes the first one decides: in the third case it is blank, so the
  // later one is not quoted and the general sentence is used.
  const std::vector<Case> cases = {
      {Json::array({approve}), true, ""},
      {Json::array({approve, "user_note: 第二步拆开 "}), false, "用户附言：「第二步拆开」。"},
      {Json::array({approve, 5, "user_note:  ", "user_note: later"}), false, keep},
      {Json::array({"继续调整计划"}), false, keep},
      {Json::array({"批准并开始实现(Recommended)"}), false, keep},
      {Json::array({5, approve}), false, keep},
      {Json::array(), false, keep},
      {approve, false, keep},
      {nullptr, false, keep},
  };
  for (const auto& c : cases) {
    const Json answers = c.answer.is_null() ? Json::object() : Json{{"plan_approval", c.answer}};
    EXPECT_EQ(is_plan_approved(answers), c.approved) << answers.dump();
    // Passing no path means the plan was not saved, which the approved result must say with
    // plan_saved false and an empty plan_path.
    const ToolOutput out = handle_plan_approval({true, answers, "user"}, std::nullopt);
    EXPECT_TRUE(out.ok);
    if (c.approved) {
      EXPECT_EQ(
          out.value.dump(),
          R"({"approved":true,"plan_saved":false,"plan_path":"","output":"计划已批准。现在开始按计划实现：先按计划第一步动手，逐步推进并在每步后自我校验。"})");
    } else {
      // Built as Json and then dumped, so the lead can be put in while the key order and escaping
      // stay those of the real output.
      EXPECT_EQ(
          out.value.dump(),
          (Json{{"approved", false},
                {"output",
                 c.lead + "请按用户意见调整后再次调用 exit_plan 提交；计划模式保持开启（写操作仍被拒绝）。"}})
              .dump())
          << answers.dump();
    }
  }
  // An unanswered approval differs from a refusal: it adds dismissed and quotes the reason, and
  // plan mode stays on.
  EXPECT_EQ(
      handle_plan_approval({false, Json::object(), "timeout"}, std::nullopt).value.dump(),
      R"({"approved":false,"dismissed":true,"output":"计划审批未被回应（timeout）。请继续调整计划或停下等待用户指示；计划模式保持开启，不要开始修改任何文件。"})");
  // The path is only reported; this call does not need the file to exist.
  const ToolOutput saved = handle_plan_approval(
      {true, Json{{"plan_approval", Json::array({approve})}}, "user"}, fs::path("/w/.zel/plans/1-0.md"));
  EXPECT_EQ(saved.value["plan_saved"], true);
  EXPECT_EQ(saved.value["output"],
            "计划已批准，计划存于 "
            "/w/.zel/plans/1-0.md。现在开始按计划实现：先按计划第一步动手，逐步推进并在每步后自我校验。");
}

TEST(ExitPlan, SavesPlansUnderTheFirstRootWithDistinctNames) {
  test_support::TempDir dir;
  // With no roots there is nowhere to save, and the result is empty instead of an error being
  // thrown.
  EXPECT_FALSE(save_plan_file("p", {}));
  const auto first = save_plan_file("# 计划一", {dir.path(), dir / "second"});
  const auto second = save_plan_file("# 计划二", {dir.path()});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->parent_path(), dir.path() / ".zel" / "plans");
  EXPECT_NE(*first, *second);
  for (const auto& [path, text] : {std::pair{*first, "# 计划一"}, std::pair{*second, "# 计划二"}}) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), text);
    // The name has the form milliseconds-counter.md, so the text before the first dash must read
    // as a number.
    const std::string name = path.filename().string();
    const auto dash = name.find('-');
    ASSERT_NE(dash, std::string::npos) << name;
    EXPECT_TRUE(name.ends_with(".md"));
    // The bound has thirteen digits, so a time written in seconds, with ten, would fail.
    EXPECT_GT(std::stoull(name.substr(0, dash)), 1700000000000ull);
  }
  // The counter part differs even when the millisecond part is the same.
  const auto n = [](const fs::path& p) {
    // The stem drops .md, so for 1-0.md the number read after the dash is 0.
    const std::string name = p.stem().string();
    return std::stoull(name.substr(name.find('-') + 1));
  };
  // Holds because the two saves follow each other directly; another save placed between them would
  // break it.
  EXPECT_EQ(n(*second), n(*first) + 1);
  // A root that is a file cannot hold the folder.
  std::ofstream(dir / "file") << "x";
  EXPECT_FALSE(save_plan_file("p", {dir / "file"}));
}

}  // namespace
}  // namespace agent
