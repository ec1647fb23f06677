// The JSON form of the questions that a "question_asked" event carries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/core/session_event.hpp"

namespace {

std::string questions_of(std::vector<agent::AskQuestion> questions) {
  agent::SessionEvent event;
  event.seq = 1;
  event.kind = agent::EventKind::QuestionAsked{"r1", std::move(questions)};
  const std::string text = agent::write_session_event(event);
  return text.substr(text.find("\"questions\":"));
}

TEST(AskQuestionForm, EveryKeyInOrderAlways) {
  EXPECT_EQ(questions_of({}), R"("questions":[]})");
  EXPECT_EQ(questions_of({agent::AskQuestion{}}),
            R"("questions":[{"id":"","header":"","question":"","options":[],"multiple":false,"from":""}]})");
  agent::AskQuestion full{"q1", "H", "Q?", {{"A", ""}, {"B", "b"}}, true, "main/sub"};
  EXPECT_EQ(
      questions_of({full}),
      R"("questions":[{"id":"q1","header":"H","question":"Q?","options":[{"label":"A","description":""},{"label":"B","description":"b"}],"multiple":true,"from":"main/sub"}]})");
}

}  // namespace
