// The endpoint test against the scripted chat server: the probe's request, the judging of each
// kind of answer, the time-out's bounds, and how a configuration is resolved.
#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>

#include "agent/app/models/provider_endpoint_test.hpp"
#include "agent/model/model_errors.hpp"
#include "fakes/fake_chat_server.hpp"
#include "p2p/loopback_harness.hpp"
#include "provider_rig.hpp"

namespace agent::app::endpoint_probe_test {
namespace {

namespace asio = boost::asio;
using fakes::ScriptedAnswer;
using provider_rig::provider_json;
using provider_rig::ProviderRig;

// A value below 3000 is raised to it and one above 30000 is cut to it, while 3000 and 12345 pass
// unchanged. An absent value takes the upper bound, so leaving the time-out out is not the same as
// sending 0, which gives 3000.
TEST(EndpointProbe, TimeOutBounds) {
  const std::pair<std::optional<std::uint64_t>, std::uint64_t> cases[] = {
      {0, 3000}, {2000, 3000}, {3000, 3000}, {12345, 12345}, {31000, 30000}, {std::nullopt, 30000}};
  for (const auto& [given, clamped] : cases) EXPECT_EQ(clamp_probe_timeout(given), clamped);
}

TEST(EndpointProbe, ResolvesTheConfiguration) {
  ProviderRig rig;
  const auto services = rig.services();
  rig.write_shared(provider_json("p1", "One", "https://one.example/v1/", "m1", R"([{"id":"m1"}])",
                                 R"(,"timeout_ms":12000)"));
  rig.keys->keys["p1"] = "sk-stored-1234567";

  // Calling error() requires that resolving fails, so every configuration given to this helper
  // must be a refused one.
  const auto refused = [&](const base::Json& config) {
    return resolve_endpoint_probe(services, config).error();
  };
  EXPECT_EQ(refused({{"base_url", "   "}, {"model", "m"}}),
            (AppError{AppErrorKind::BadRequest, "base_url 不能为空"}));
  EXPECT_EQ(refused({{"base_url", "https://x"}}), (AppError{AppErrorKind::BadRequest, "模型 ID 不能为空"}));
  // The request has neither an address nor a model, yet the unknown id is what gets reported: that
  // error wins over the one for an empty base_url.
  EXPECT_EQ(refused({{"id", "p-gone"}}), (AppError{AppErrorKind::BadRequest, "供应商不存在，可能已被删除"}));

  // Blanks around the address and both trailing slashes are dropped, and the 500 ms asked for end
  // as 3000. No stored provider is involved, so the key is the request's own.
  EXPECT_EQ(*resolve_endpoint_probe(services, {{"base_url", " https://x.example// "},
                                               {"model", "m"},
                                               {"api_key_value", "k"},
                                               {"timeout_ms", 500}}),
            (EndpointProbe{"https://x.example", "k", "m", 3000}));
  // A fraction, a negative number and a string count as no time-out at all: they give 30000
  // without an error. In particular -1 is not raised to the lower bound, and "9000" is not parsed.
  for (const base::Json& odd : {base::Json(1.5), base::Json(-1), base::Json("9000")})
    EXPECT_EQ(
        resolve_endpoint_probe(services, {{"base_url", "https://x"}, {"model", "m"}, {"timeout_ms", odd}})
            ->timeout_ms,
        30000u);

  // From a stored provider: its settings under the request's, the key only with "set".
  EXPECT_EQ(
      *resolve_endpoint_probe(services, {{"id", "p1"}, {"api_key_action", "keep"}, {"api_key_value", "x"}}),
      (EndpointProbe{"https://one.example/v1", "sk-stored-1234567", "m1", 12000}));
  // The action "set" without a value gives an empty key instead of falling back to the stored one.
  // The model of the request replaces m1, while address and time-out still come from p1.
  EXPECT_EQ(*resolve_endpoint_probe(services, {{"id", "p1"}, {"api_key_action", "set"}, {"model", "m9"}}),
            (EndpointProbe{"https://one.example/v1", "", "m9", 12000}));
}

TEST(EndpointProbe, JudgesTheEndpointsAnswers) {
  // The body is a coroutine, where the ASSERT macros of GoogleTest cannot be used because they
  // expand to a plain return; P2P_REQUIRE takes their place below.
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    const auto executor = co_await asio::this_coro::executor;
    ProviderRig rig;
    ProviderServices services = rig.services();
    // The rig's services carry the executor of its own io_context, which nothing here runs. The
    // probe has to work on the executor that drives this coroutine.
    services.executor = executor;
    const base::Json config = {
        {"base_url", server->base_url() + "//"}, {"model", "m"}, {"api_key_value", "sk-k"}};

    // A completion: ok, with the one-token probe sent.
    server->answer(ScriptedAnswer().bytes(
        fakes::http_whole(200, "application/json", R"({"choices":[{"message":{"content":"p"}}]})")));
    auto testing = test_model_endpoint(config, services);
    auto reply = co_await std::move(testing);
    P2P_REQUIRE(reply.has_value());
    EXPECT_EQ((*reply)["service"], "zel-model");
    EXPECT_EQ((*reply)["ok"], true);
    // The latency differs from run to run, so only its type is checked.
    EXPECT_TRUE((*reply)["latency_ms"].is_number_unsigned());
    const auto request = server->requests().at(0);
    EXPECT_EQ(request.target, "/v1/chat/completions");
    // The body is compared as text, which fixes the order of the members as well as their values.
    EXPECT_EQ(request.body, R"({"model":"m","messages":[{"role":"user","content":"ping"}],"max_tokens":1})");
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-k");

    // Each answer's failure text and its kind.
    const auto whole = [](unsigned status, std::string_view type, std::string_view body) {
      return ScriptedAnswer().bytes(fakes::http_whole(status, type, body));
    };
    struct Case {
      ScriptedAnswer answer;
      bool ok;
      std::string failure;
      std::string kind;
    };
    // An error object with a message is a failure even under status 200, and its text is quoted
    // after the status. A body without such a message, be it plain text or an error that is a mere
    // string, gives the general text with the status. Under 200, a body that is no JSON or is
    // empty still passes.
    const std::vector<Case> cases = {
        {whole(401, "application/json", R"({"error":{"message":"invalid api key"}})"), false,
         "HTTP 401: invalid api key", "auth"},
        {whole(401, "text/plain", "nope"), false, "模型服务返回 HTTP 401", "auth"},
        {whole(200, "application/json", R"({"error":{"message":"model not found"}})"), false,
         "HTTP 200: model not found", "model_not_found"},
        {whole(503, "application/json", R"({"error":"down"})"), false, "模型服务返回 HTTP 503", "server"},
        {whole(200, "text/plain", "pong"), true, "", ""},
        {whole(200, "application/json", ""), true, "", ""},
    };
    EndpointProbe probe = *resolve_endpoint_probe(services, config);
    for (const Case& c : cases) {
      // The answer is scripted before the probe that will receive it, one per round.
      server->answer(c.answer);
      auto probing = probe_endpoint(probe, executor);
      const ProbeOutcome outcome = co_await std::move(probing);
      EXPECT_EQ(outcome.ok, c.ok) << c.failure;
      EXPECT_EQ(outcome.failure, c.failure);
      if (c.ok) continue;
      const base::Json answered = probe_reply(outcome);
      // The user gets the friendly wording of the failure, not the raw text, and the kind is
      // reported beside it. Comparing dumps also pins the member order.
      EXPECT_EQ(answered.dump(), base::Json({{"service", "zel-model"},
                                             {"ok", false},
                                             {"err_kind", c.kind},
                                             {"message", friendly_model_error(c.failure)}})
                                     .dump());
    }

    // Without a key the probe carries no Authorization header.
    EndpointProbe keyless = probe;
    // Only the copy loses its key; the original probe is used again for the hanging answer.
    keyless.api_key.clear();
    server->answer(ScriptedAnswer().bytes(fakes::http_whole(200, "application/json", "{}")));
    auto probing_keyless = probe_endpoint(keyless, executor);
    // An empty object has neither choices nor an error and still counts as ok: the probe does not
    // insist on a completion.
    EXPECT_TRUE((co_await std::move(probing_keyless)).ok);
    EXPECT_FALSE(server->requests().back().has_header("Authorization"));

    // An answer that never comes ends at the lower bound of the time-out.
    server->answer(ScriptedAnswer().hang());
    // 1 becomes 3000, so this part takes at least three seconds of real time.
    probe.timeout_ms = clamp_probe_timeout(1);
    const auto started = std::chrono::steady_clock::now();
    auto probing = probe_endpoint(probe, executor);
    const ProbeOutcome hung = co_await std::move(probing);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_FALSE(hung.ok);
    EXPECT_TRUE(hung.failure.starts_with("请求模型失败: ")) << hung.failure;
    EXPECT_EQ(classify_model_error(hung.failure), "timeout") << hung.failure;
    // Only the lower limit of the wait is checked, so a slow machine cannot fail the test here.
    EXPECT_GE(waited, std::chrono::milliseconds(3000));
    server->stop();
  });
}

}  // namespace
}  // namespace agent::app::endpoint_probe_test
