// The Fetch guard's answers to the messages the browser sends while interception is on.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/browser/fetch_guard.hpp"

namespace {

using agent::Json;

// The id is a Json value rather than a string so that a test can pass a malformed one, as the
// number 5 below. A session of nullopt leaves the sessionId member out instead of writing null.
Json paused(const std::string& url, Json request_id = "r1", std::optional<std::string> session = "S") {
  Json message = Json::object();
  message["method"] = "Fetch.requestPaused";
  message["params"] = Json{{"requestId", request_id}, {"request", Json{{"url", url}, {"method", "GET"}}}};
  if (session) message["sessionId"] = *session;
  return message;
}

TEST(FetchGuard, EnableParameters) {
  EXPECT_EQ(agent::fetch_interception_params().dump(), R"({"patterns":[{"requestStage":"Request"}]})");
}

TEST(FetchGuard, PausedRequestsByUrl) {
  const struct {
    std::string url;
    bool refused;
  } cases[] = {
      {"http://10.0.0.5/x", true},
      {"https://example.com/a.js", false},
      {"http://localhost:8080/", true},
      {"http://localhost.:8080/", true},
      {"http://[64:ff9b::7f00:1]/", true},
      {"http://printer.local/", true},
      {"http://127.0.0.1/", true},
      {"http://[::1]/", true},
      {"http://169.254.169.254/latest", true},
      {"http://192.168.1.1/img.png", true},
      {"http://internal-name.example/", false},  // names are not resolved here
      {"data:text/plain,hi", false},
      {"blob:https://example.com/u", false},
      {"", false},
      {"about:blank", false},
      {"http://", true},
  };
  for (const auto& c : cases) {
    auto commands = agent::cdp_fetch_guard(paused(c.url));
    // The checks below index commands[0], so a wrong count has to end the test here. The browser
    // holds a paused request until it is answered, so letting one through takes a command too.
    ASSERT_EQ(commands.size(), 1u) << c.url;
    EXPECT_EQ(commands[0].sessionId, std::optional<std::string>("S"));
    if (c.refused) {
      EXPECT_EQ(commands[0].method, "Fetch.failRequest") << c.url;
      // The dump fixes the order of the members as well as their values.
      EXPECT_EQ(commands[0].params.dump(), R"({"requestId":"r1","errorReason":"AccessDenied"})");
    } else {
      EXPECT_EQ(commands[0].method, "Fetch.continueRequest") << c.url;
      EXPECT_EQ(commands[0].params.dump(), R"({"requestId":"r1"})");
    }
  }
}

TEST(FetchGuard, OtherMessages) {
  Json auth = Json{{"method", "Fetch.authRequired"}, {"params", Json{{"requestId", "a1"}}}};
  auto commands = agent::cdp_fetch_guard(auth);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].method, "Fetch.failRequest");
  EXPECT_EQ(commands[0].params.dump(), R"({"requestId":"a1","errorReason":"AccessDenied"})");
  EXPECT_FALSE(commands[0].sessionId);
  // Without a string id there is no request to name in an answer, so the guard sends nothing.
  auth["params"]["requestId"] = 7;
  EXPECT_TRUE(agent::cdp_fetch_guard(auth).empty());

  auto unsessioned = agent::cdp_fetch_guard(paused("https://example.com/", "r2", std::nullopt));
  ASSERT_EQ(unsessioned.size(), 1u);
  EXPECT_FALSE(unsessioned[0].sessionId);
  EXPECT_TRUE(agent::cdp_fetch_guard(paused("https://example.com/", 5)).empty());
  // A reply to an earlier command has an id and no method, and must not be taken for an event.
  EXPECT_TRUE(agent::cdp_fetch_guard(Json{{"id", 3}, {"result", Json::object()}}).empty());
  EXPECT_TRUE(
      agent::cdp_fetch_guard(Json{{"method", "Page.loadEventFired"}, {"params", Json::object()}}).empty());
  EXPECT_TRUE(agent::cdp_fetch_guard(Json::array()).empty());
}

}  // namespace
