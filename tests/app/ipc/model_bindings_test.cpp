// llm_proxy_probe through the handler against the fake home node: the provider's answer is
// pushed by the node as a result frame naming the call, as a real provider's would be.
#include "app/ipc/model_bindings.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <optional>

#include "app/state/entity_id.hpp"
#include "app_core.hpp"
#include "base/encoding.hpp"
#include "mesh/signed_payload.hpp"

namespace model_bindings_test {

namespace asio = boost::asio;
using ipc_test::Answer;
using Json = nlohmann::ordered_json;

// This one key pair signs the grants and gives the node id that result frames carry, and its hex
// text is both the key of the proxies map and the id passed to the probe. All of these must come
// from the same pair, or the call, its grant and its answer no longer name one provider.
const crypto::Ed25519KeyPair kProviderKey = p2p_test::test_key(8);
const p2p::NodeId kProvider = kProviderKey.public_key();
const std::string kProviderHex = base::hex_encode(kProvider);

// The node and the frame are taken by value because the coroutine is spawned detached: it owns
// them after the handler that started it has returned.
asio::awaitable<void> push_result(std::shared_ptr<fakes::FakeHomeNode> node, p2p::NodeId to,
                                  mesh::Gram frame) {
  (void)co_await node->push(to, std::move(frame));
}

// The state is only borrowed, which holds because add_proxy waits for the coroutine to finish. An
// entry already under the key is replaced, so a test can call add_proxy repeatedly for the one
// provider.
asio::awaitable<void> insert_proxy(app::state::AppState& state, std::string key,
                                   app::state::ProxyEntry entry) {
  auto proxies = co_await state.proxies->lock();
  (*proxies)[std::move(key)] = std::move(entry);
}

class ModelBindingsTest : public ipc_test::CoreOnNodeTest {
 protected:
  // The provider is given no time at all, so a call without an answer gives up after the 5 s
  // that the application adds.
  static constexpr std::chrono::milliseconds kShortTimeout{0};

  // The base set-up comes first because it provides the core whose dispatcher and state are used
  // here.
  void SetUp() override {
    CoreOnNodeTest::SetUp();
    ASSERT_TRUE(app::ipc::register_model_commands(core->dispatcher(), {core->state, kShortTimeout}));
  }

  Answer probe(const std::string& provider_id) {
    return call("llm_proxy_probe", {{"providerId", provider_id}});
  }

  void connect_core() {
    const Answer connected = connect();
    ASSERT_TRUE(connected.ok) << connected.error;
  }

  // A running proxy for the provider with this model name and grant.
  void add_proxy(std::string model, std::optional<mesh::Grant> grant) {
    // Only the map entry is made: nothing here listens on the address. The get() at the end blocks
    // until the entry is in place, so a probe on the next line finds it; call this from the test's
    // thread, not from a coroutine on the runtime.
    app::state::ProxyEntry entry;
    entry.provider_id = kProviderHex;
    entry.listen = "127.0.0.1:18081";
    entry.provider_key = kProvider;
    app::state::ProxyConfig config;
    config.model = std::move(model);
    config.grant = std::move(grant);
    entry.config = std::make_shared<app::state::ProxyConfigCell>(std::move(config));
    asio::co_spawn(runtime.executor(), insert_proxy(core->state, kProviderHex, std::move(entry)),
                   asio::use_future)
        .get();
  }

  // The node acknowledges each model.infer call and then pushes `result` as the provider's answer.
  void provider_answers(mesh::CommandResult result) {
    // The handler is kept by the node, so it holds the node weakly; a shared pointer there would
    // keep the node alive through its own handler.
    std::weak_ptr<fakes::FakeHomeNode> weak = node;
    auto executor = runtime.executor();
    node->on("model.infer", [weak, executor, result](const mesh::Gram& frame, const mesh::Command&) {
      p2p::NodeId caller{};
      std::copy(frame.sender().begin(), frame.sender().end(), caller.begin());
      // The push runs as its own coroutine so that the handler can return the acknowledgement
      // without waiting. The frame repeats the gram id of the call, which ties the answer to the
      // waiting probe.
      asio::co_spawn(
          executor, push_result(weak.lock(), caller, fakes::result_frame(kProvider, frame.gram_id(), result)),
          asio::detached);
      return fakes::FakeReply::ok();
    });
  }

  // Ed25519 signatures are deterministic, so issuing the grant again from the same fields gives
  // the same signature; the success test relies on this when it compares the sent grant with a
  // fresh one.
  mesh::Grant grant() const {
    auto audience = app::state::parse_entity_id(core->user);
    return mesh::issue_grant(kProviderKey, *audience, "model.infer", "model.llm", 0, {});
  }
};

// An empty value leaves the result field unset instead of setting an empty one, which is how a
// test gets an answer without a result.
mesh::CommandResult provider_result(bool ok, std::string value, std::string error = {}) {
  mesh::CommandResult r;
  r.set_ok(ok);
  r.set_done(true);
  r.set_error(std::move(error));
  if (!value.empty()) {
    r.mutable_result()->set_type_url("openai.chat.v1");
    r.mutable_result()->set_value(std::move(value));
  }
  return r;
}

TEST_F(ModelBindingsTest, SuccessReportsLatencyAndResultBytes) {
  connect_core();
  add_proxy("qwen-7b", grant());
  provider_answers(provider_result(true, R"({"choices":[]})"));
  const Answer answer = probe(kProviderHex);
  ASSERT_TRUE(answer.ok) << answer.error;
  const Json& v = answer.value;
  // The JSON type keeps insertion order, so walking the iterator checks the order of the fields as
  // well as their names.
  ASSERT_EQ(v.size(), 3u);
  auto it = v.begin();
  EXPECT_EQ(it.key(), "ok");
  EXPECT_EQ(*it, true);
  EXPECT_EQ((++it).key(), "latencyMs");
  EXPECT_TRUE(it->is_number_unsigned());
  EXPECT_EQ((++it).key(), "bytes");
  // The length of the result's value: {"choices":[]} is 14 characters.
  EXPECT_EQ(*it, 14);

  const mesh::Command sent_command = node->received_commands().back();
  EXPECT_EQ(sent_command.method(), "model.infer");
  // The body is compared as text, so the order of its fields counts: the model, when there is one,
  // is appended last.
  EXPECT_EQ(
      sent_command.params().value(),
      R"({"messages":[{"role":"user","content":"ping"}],"max_tokens":1,"stream":false,"model":"qwen-7b"})");
  EXPECT_EQ(sent_command.grant().signature(), grant().signature());
  // The command carries the configured 0 ms; the extra 5 s is the caller's own wait and is not
  // sent to the provider.
  EXPECT_EQ(sent_command.timeout_ms(), 0u);
}

TEST_F(ModelBindingsTest, WithoutModelOrResultTheBodyAndBytesShrink) {
  connect_core();
  add_proxy("", std::nullopt);
  provider_answers(provider_result(true, ""));
  const Answer answer = probe(kProviderHex);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["bytes"], 0);
  const mesh::Command sent_command = node->received_commands().back();
  // An empty model name leaves the field out of the body altogether; it is not sent as an empty
  // string.
  EXPECT_EQ(sent_command.params().value(),
            R"({"messages":[{"role":"user","content":"ping"}],"max_tokens":1,"stream":false})");
  EXPECT_FALSE(sent_command.has_grant());
}

TEST_F(ModelBindingsTest, ProviderFailuresAreAnsweredWithTheirTextAndTimeoutHints) {
  connect_core();
  struct Case {
    bool with_grant;
    std::string error;
    std::string reported;
  };
  // The hint needs "timed out" or "Timeout" in the provider's text, and its wording depends on
  // whether the proxy has a grant. Other errors pass through unchanged, with or without a grant.
  const Case cases[] = {
      {true, "model not found", "model not found"},
      {false, "model not found", "model not found"},
      {true, "upstream timed out", std::string("upstream timed out") + app::ipc::kProbeHintWithGrant},
      {false, "upstream Timeout", std::string("upstream Timeout") + app::ipc::kProbeHintWithoutGrant},
      // The substring tests are case-sensitive.
      {false, "upstream timeout", "upstream timeout"},
  };
  for (const Case& c : cases) {
    // Each round sets the proxy and the handler again under the same key and method, so the
    // earlier round's grant and error must not linger.
    add_proxy("m", c.with_grant ? std::optional(grant()) : std::nullopt);
    provider_answers(provider_result(false, "", c.error));
    const Answer answer = probe(kProviderHex);
    // A provider's failure is still a successful command: the page gets a value whose own "ok" is
    // false, not a command error.
    ASSERT_TRUE(answer.ok) << answer.error;
    const Json& v = answer.value;
    ASSERT_EQ(v.size(), 3u) << c.error;
    auto it = v.begin();
    EXPECT_EQ(it.key(), "ok");
    EXPECT_EQ(*it, false);
    EXPECT_EQ((++it).key(), "latencyMs");
    EXPECT_EQ((++it).key(), "error");
    EXPECT_EQ(*it, c.reported) << c.error;
  }
}

TEST_F(ModelBindingsTest, CallTimeOutWithoutGrantCarriesItsHint) {
  connect_core();
  add_proxy("m", std::nullopt);  // the built-in model.infer only acknowledges: no result comes
  const Answer answer = probe(kProviderHex);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["ok"], false);
  // 0 ms for the provider plus the added 5 s gives at least 5000 ms, so this test really waits
  // that long.
  EXPECT_GE(answer.value["latencyMs"].get<std::uint64_t>(), 5000u);
  EXPECT_EQ(answer.value["error"], std::string("call timed out") + app::ipc::kProbeHintWithoutGrant);
}

TEST_F(ModelBindingsTest, ProviderIdNamesTheProxyInAnyCaseWithWhiteSpace) {
  connect_core();
  add_proxy("", std::nullopt);
  provider_answers(provider_result(true, "x"));
  std::string upper = kProviderHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The map key is kProviderHex itself, so the lookup succeeds only if the handler trims the id
  // and folds its case first.
  const Answer answer = probe(" " + upper + "\n");
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.value["ok"], true);
}

TEST_F(ModelBindingsTest, CommandFailsBeforeTheCall) {
  // No connection yet: a known proxy gets as far as the connection.
  add_proxy("m", std::nullopt);
  Answer answer = probe(kProviderHex);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "尚未连接");

  connect_core();
  const std::size_t calls_before = node->received_commands().size();
  // One digit short, not hex at all, and 64 well-formed digits that no proxy has: malformed and
  // unknown ids get the same answer.
  for (const std::string& other :
       {kProviderHex.substr(1), std::string("not-a-provider"), std::string(64, 'a')}) {
    answer = probe(other);
    EXPECT_FALSE(answer.ok) << other;
    EXPECT_EQ(answer.error, "代理未运行") << other;
  }
  // An unchanged count shows that the refused ids sent nothing to the node.
  EXPECT_EQ(node->received_commands().size(), calls_before);

  // The connection and the proxy are still there, so the cleared vault key alone accounts for this
  // refusal.
  core->state.vault_key.clear();
  answer = probe(kProviderHex);
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "未解锁，请先输入主口令");
}

}  // namespace model_bindings_test
