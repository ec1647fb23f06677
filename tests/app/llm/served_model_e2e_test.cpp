// A served model end to end: core A serves it through the real gateway program on the fake home
// node, from the scripted upstream; core B reaches it through its local proxy (with the npm
// openai client) and through a chat stream, first without and then with A's grant.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "app/ipc/app_core.hpp"
#include "app/ipc/chat_bindings.hpp"
#include "app/ipc/directory_bindings.hpp"
#include "app/ipc/model_bindings.hpp"
#include "app/ipc/proxy_bindings.hpp"
#include "app/ipc/social_bindings.hpp"
#include "app/llm/chat_stream.hpp"
#include "app/llm/proxy_commands.hpp"
#include "app/state/entity_id.hpp"
#include "base/encoding.hpp"
#include "base/process.hpp"
#include "fakes/fake_chat_server.hpp"
#include "fakes/fake_directory_hub.hpp"
#include "fakes/fake_provider.hpp"
#include "fakes/fake_social_hub.hpp"
#include "gateway/gateway_infer.hpp"
#include "mesh/frame_codec.hpp"
#include "net/http_client.hpp"
#include "share_rig.hpp"

namespace served_model_e2e_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ipc_test::Answer;
using ipc_test::AppCore;
using Json = nlohmann::ordered_json;

class ServedModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VX_LLM_DOVUREZA", TV_GATEWAY, 1);
    node = run(fakes::FakeHomeNode::start(p2p_test::test_key(1)));
    upstream = run(fakes::FakeChatServer::start());
    upstream->script({"po", "ng"});
    a = std::make_unique<AppCore>(runtime);
    b = std::make_unique<AppCore>(runtime, b_options());
    // The program's refusal of a bad configuration must be seen as a failed start also on a
    // loaded machine; the supervision's own tests run the real 400 ms.
    app::llm::ShareServices share_services = app::ipc::model_share_services(a->services());
    share_services.timings.early_exit_check = 3s;
    ASSERT_TRUE(app::ipc::register_model_share_commands(a->dispatcher(), share_services));
    ASSERT_TRUE(app::ipc::register_proxy_commands(b->dispatcher(), b->services()));
    ASSERT_TRUE(app::ipc::register_chat_commands(b->dispatcher(), b->services()));
    const Answer connected = b->connect(node->address());
    ASSERT_TRUE(connected.ok) << connected.error;
    http = std::make_unique<net::HttpClient>(runtime.executor());
  }

  void TearDown() override {
    ::unsetenv("VX_LLM_DOVUREZA");
    if (!local_id.empty()) (void)a->call("llm_model_offline", {{"localId", local_id}});
    run(app::llm::stop_all_proxies(b->state));
    (void)b->call("disconnect");
    http.reset();
    upstream->stop();
    run(node->stop());
    runtime.stop();
    runtime.join();
  }

  virtual ipc_test::CoreOptions b_options() const { return {}; }

  // A serves a model open to anyone, named `name`, and waits until it serves.
  void serve_openly(const std::string& name) {
    const Json share = {{"localId", ""},
                        {"entityId", ""},
                        {"displayName", name},
                        {"model", "m"},
                        {"homeNode", p2p::node_address_to_json(node->address())},
                        {"baseUrl", upstream->base_url()},
                        {"requireGrant", false}};
    const Answer stored = a->call("llm_model_upsert", {{"share", share}});
    ASSERT_TRUE(stored.ok) << stored.error;
    local_id = stored.value["localId"];
    entity = stored.value["entityId"];
    ASSERT_TRUE(a->call("llm_model_set_key", {{"localId", local_id}, {"apiKey", "sk"}}).ok);
    ASSERT_TRUE(a->call("llm_model_online", {{"localId", local_id}}).ok);
    ASSERT_TRUE(
        share_test::eventually([&] { return a->call("llm_model_list").value[0]["serving"] == true; }, 20s));
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
  }

  Answer start_proxy() {
    return b->call("llm_proxy_start", {{"args", {{"providerId", entity}, {"listen", "127.0.0.1:0"}}}});
  }

  // The npm openai client against B's proxy; its standard output.
  std::pair<bool, std::string> openai(const std::string& base, bool stream) {
    const std::string source = std::getenv("TV_SOURCE_DIR") ? std::getenv("TV_SOURCE_DIR") : ".";
    base::SpawnOptions options;
    options.argv = {"node", source + "/tests/ui/support/openai_chat.mjs", base + "/v1", "kz-dummy-entry",
                    "any"};
    if (stream) options.argv.emplace_back("--stream");
    options.stdout_mode = base::StdioMode::Pipe;
    options.stderr_mode = base::StdioMode::Inherit;
    auto child = base::ChildProcess::spawn(options);
    if (!child) return {false, child.error().message};
    std::string out;
    run([&]() -> asio::awaitable<void> {
      std::array<std::uint8_t, 4096> buffer;
      for (;;) {
        auto n = co_await child->read_stdout(buffer);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
      }
    }());
    auto status = child->wait();
    return {status && status->success(), out};
  }

  // The texts of B's chat events of stream `id`, once its closing event is there.
  std::vector<Json> chat_events(const std::string& id) {
    std::vector<Json> out;
    b->wait_events([&](const std::vector<AppCore::Event>& events) {
      out.clear();
      bool closed = false;
      for (const auto& [name, payload] : events) {
        if (name != "core://event" || !payload.contains("msg") ||
            payload["msg"]["typeUrl"] != "quorvel.agent.delta.v1")
          continue;
        Json body = Json::parse(payload["msg"]["body"].get<std::string>());
        if (body["streamId"] != id) continue;
        closed = closed || body["done"] == true;
        out.push_back(std::move(body));
      }
      return closed;
    });
    return out;
  }

  Answer chat(const std::string& id) {
    return b->call("llm_chat_stream", {{"target", entity},
                                       {"messages", Json::array({{{"role", "user"}, {"content", "ping"}}})},
                                       {"streamId", id}});
  }

  base::Runtime runtime{base::Runtime::Options{2, 2}};
  std::shared_ptr<fakes::FakeHomeNode> node;
  std::shared_ptr<fakes::FakeChatServer> upstream;
  std::unique_ptr<AppCore> a;
  std::unique_ptr<AppCore> b;
  std::unique_ptr<net::HttpClient> http;
  std::string local_id;
  std::string entity;
};

TEST_F(ServedModelTest, APeerUsesTheModelThroughItsProxyAndItsChat) {
  // A serves the model.
  const Json share = {{"localId", ""},
                      {"entityId", ""},
                      {"displayName", "E2E Model"},
                      {"model", "e2e-model"},
                      {"homeNode", p2p::node_address_to_json(node->address())},
                      {"baseUrl", upstream->base_url()},
                      {"requireGrant", true}};
  const Answer stored = a->call("llm_model_upsert", {{"share", share}});
  ASSERT_TRUE(stored.ok) << stored.error;
  local_id = stored.value["localId"];
  entity = stored.value["entityId"];
  ASSERT_TRUE(a->call("llm_model_set_key", {{"localId", local_id}, {"apiKey", "sk-e2e"}}).ok);
  const Answer online = a->call("llm_model_online", {{"localId", local_id}});
  ASSERT_TRUE(online.ok) << online.error;
  EXPECT_EQ(online.value["bin"], TV_GATEWAY);
  const int pid = online.value["pid"];
  std::size_t onlines = 0;
  for (const auto& [name, payload] : a->events()) onlines += payload.value("event", "") == "online";
  EXPECT_EQ(onlines, 1u);
  ASSERT_TRUE(share_test::eventually([&] {
    for (const auto& frame : node->received()) {
      if (frame.kind() != mesh::GramKind::RpcRequest ||
          base::hex_encode(base::as_bytes(frame.sender())) != entity)
        continue;
      auto command = mesh::decode_command(base::as_bytes(frame.payload().value()));
      mesh::Entity registered;
      if (command && command->method() == "directory.register" &&
          registered.ParseFromString(command->params().value()))
        return registered.kind() == "model.llm";
    }
    return false;
  }));

  // Without a grant: the proxy answers 502 with the gateway's refusal, the chat its grant hint.
  const Answer proxy = start_proxy();
  ASSERT_TRUE(proxy.ok) << proxy.error;
  const std::string base = "http://" + proxy.value["listen"].get<std::string>();
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = base + "/v1/chat/completions";
  request.body = R"({"messages":[{"role":"user","content":"ping"}]})";
  request.timeout = 30s;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer kz-dummy-entry");
  auto refused = run(http->send(request));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 502u);
  EXPECT_NE(refused->body.find("p2p infer failed: denied: grant required"), std::string::npos)
      << refused->body;
  ASSERT_TRUE(chat("no-grant").ok);
  const auto denied = chat_events("no-grant");
  ASSERT_FALSE(denied.empty());
  EXPECT_EQ(denied.back()["text"],
            "⚠ " + std::string(app::llm::kGrantHintText) +
                "（原因：对方要求出示 Grant，你还没有；原文：denied: grant required）");
  EXPECT_TRUE(upstream->requests().empty());

  // A issues a grant for B; B saves it and starts the proxy again.
  const Answer issued =
      a->call("llm_model_issue_grant", {{"localId", local_id}, {"audience", b->user}, {"days", 0}});
  ASSERT_TRUE(issued.ok) << issued.error;
  ASSERT_TRUE(b->call("llm_proxy_stop", {{"providerId", entity}}).ok);
  ASSERT_TRUE(b->call("llm_grant_save", {{"providerId", entity}, {"grantB64", issued.value["grantB64"]}}).ok);
  const Answer granted = start_proxy();
  ASSERT_TRUE(granted.ok) << granted.error;
  EXPECT_EQ(granted.value["hasGrant"], true);
  const std::string granted_base = "http://" + granted.value["listen"].get<std::string>();
  for (bool stream : {false, true}) {
    const auto [ok, out] = openai(granted_base, stream);
    EXPECT_TRUE(ok) << stream;
    EXPECT_EQ(out, "pong\n") << stream;
  }
  const auto seen = upstream->requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("authorization"), "Bearer sk-e2e");
    EXPECT_EQ(Json::parse(r.body)["model"], "e2e-model");
  }

  // B's chat with the model: growing pieces, then the final text.
  ASSERT_TRUE(chat("granted").ok);
  const auto events = chat_events("granted");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["text"], "po");
  EXPECT_EQ(events[1]["text"], "pong");
  EXPECT_EQ(events[2]["text"], "pong");
  EXPECT_EQ(events[2]["done"], true);

  // Offline ends the program.
  ASSERT_TRUE(a->call("llm_model_offline", {{"localId", local_id}}).ok);
  EXPECT_TRUE(share_test::eventually([&] { return !share_test::process_runs(pid); }));
  local_id.clear();
}

// A record that names its home node by id alone, as the form fills it from the connected node:
// the gateway is given the address this application reaches the node at, registers, and only
// then does the list call the model serving.
TEST_F(ServedModelTest, ABareNodeIdIsDialledAtTheAddressTheApplicationKnows) {
  ASSERT_TRUE(a->connect(node->address()).ok);
  const Json share = {{"localId", ""},
                      {"entityId", ""},
                      {"displayName", "By Id"},
                      {"model", "m"},
                      {"mode", "nat"},
                      {"homeNode", base::hex_encode(node->address().node_id)},
                      {"baseUrl", upstream->base_url()}};
  const Answer stored = a->call("llm_model_upsert", {{"share", share}});
  ASSERT_TRUE(stored.ok) << stored.error;
  local_id = stored.value["localId"];
  ASSERT_TRUE(a->call("llm_model_set_key", {{"localId", local_id}, {"apiKey", "sk"}}).ok);
  const Answer online = a->call("llm_model_online", {{"localId", local_id}});
  ASSERT_TRUE(online.ok) << online.error;
  Json listed;
  EXPECT_TRUE(share_test::eventually(
      [&] {
        listed = a->call("llm_model_list").value[0];
        return listed["serving"] == true;
      },
      20s))
      << listed.dump();
  EXPECT_EQ(listed["online"], true);
  EXPECT_EQ(listed["gatewayError"], "");
  const Json runtime_state = a->call("llm_model_runtime", {{"localId", local_id}}).value;
  EXPECT_EQ(runtime_state["serving"], true) << runtime_state.dump();
  (void)a->call("disconnect");
}

// The upstream of a served model goes down: the consumer's chat and proxy get a Chinese text that
// names no address of the provider's, while the provider's list and runtime show the cause; the
// next answered call clears it.
TEST_F(ServedModelTest, AStoppedUpstreamIsNamedToTheProviderOnly) {
  ASSERT_NO_FATAL_FAILURE(serve_openly("Down Model"));
  ASSERT_TRUE(chat("up").ok);
  EXPECT_EQ(chat_events("up").back()["text"], "pong");
  EXPECT_EQ(a->call("llm_model_list").value[0]["upstreamError"], "");

  const std::string address = upstream->base_url().substr(std::string("http://").size(), 15);
  upstream->stop();
  ASSERT_TRUE(chat("down").ok);
  const std::string told = chat_events("down").back()["text"];
  EXPECT_EQ(told, "⚠ " + std::string(gateway::kUpstreamUnreachableText));
  EXPECT_EQ(told.find("127.0.0.1"), std::string::npos) << told;
  const Answer proxy = start_proxy();
  ASSERT_TRUE(proxy.ok) << proxy.error;
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = "http://" + proxy.value["listen"].get<std::string>() + "/v1/chat/completions";
  request.body = R"({"messages":[{"role":"user","content":"ping"}]})";
  request.timeout = 30s;
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer kz-dummy-entry");
  auto answered = run(http->send(request));
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->status, 502u);
  EXPECT_NE(answered->body.find(gateway::kUpstreamUnreachableText), std::string::npos) << answered->body;
  EXPECT_EQ(answered->body.find(address), std::string::npos) << answered->body;

  // The provider sees why, in the HTTP client's words; the model still serves on the mesh.
  const Json listed = a->call("llm_model_list").value[0];
  EXPECT_EQ(listed["serving"], true);
  EXPECT_NE(listed["upstreamError"].get<std::string>(), "") << listed.dump();
  EXPECT_EQ(a->call("llm_model_runtime", {{"localId", local_id}}).value["upstreamError"],
            listed["upstreamError"]);
}

// B's connection renews past three pushed streams.
class ServedModelRenewalTest : public ServedModelTest {
 protected:
  ipc_test::CoreOptions b_options() const override {
    ipc_test::CoreOptions options;
    options.timings.renewal.pushed_streams = 3;
    return options;
  }
};

// While B's connection renews, the node spreads the gateway's streamed answer over B's old and new
// connection, its last pieces first: B's chat grows it in order and closes it whole.
TEST_F(ServedModelRenewalTest, AGatewaysAnswerSpreadOverARenewalIsShownWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(serve_openly("Renewed Model"));
  // B's connection was the node's first; its renewed one is the next the node accepts.
  const std::size_t renewed = node->connections_accepted();
  auto me = app::state::parse_entity_id(b->user);
  ASSERT_TRUE(me);
  node->scatter_results_to(*me, {{2, renewed}, {1, renewed}, {0, 0}});
  ASSERT_TRUE(chat("spread").ok);
  // Three pushes on B's connection start its renewal; the answer's call holds the old one.
  ASSERT_TRUE(run(node->push_receipts_on(0, 3)));

  const auto events = chat_events("spread");
  std::vector<std::string> texts;
  for (const Json& body : events) texts.push_back(body["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"po", "pong", "pong"}));
  EXPECT_EQ(node->connections_accepted(), renewed + 1);
  EXPECT_EQ(run(node->next_client_close()).reason, "bye");
}

// The consumer's side of a served model whose owner's upstream is down, as the 大模型 panel gets it:
// the directory lists the model, the node says it is online, and B's chat with it closes with a
// failure. With TV_MODEL_ROW_REPLIES set, the answers and the closing event are recorded there
// for the page's tests of the model row.
class ServedModelRowTest : public ServedModelTest {
 protected:
  void SetUp() override {
    ServedModelTest::SetUp();
    if (HasFatalFailure()) return;
    directory = fakes::FakeDirectoryHub::install(*node);
    social = fakes::FakeSocialHub::install(*node, runtime.executor());
    ASSERT_TRUE(app::ipc::register_directory_commands(b->dispatcher(), {b->state}));
    ASSERT_TRUE(app::ipc::register_social_commands(b->dispatcher(), {b->services()}));
  }

  std::shared_ptr<fakes::FakeDirectoryHub> directory;
  std::shared_ptr<fakes::FakeSocialHub> social;
};

TEST_F(ServedModelRowTest, AnOnlineModelWhoseUpstreamIsDownClosesItsAnswerWithAFailure) {
  ASSERT_NO_FATAL_FAILURE(serve_openly("远端甲"));
  Answer listed;
  Json model;
  ASSERT_TRUE(share_test::eventually(
      [&] {
        listed = b->call("directory_query", {{"kindPrefix", ""}});
        for (const Json& e : listed.value)
          if (e.is_object() && e.value("kind", "").starts_with("model")) model = e;
        return !model.is_null();
      },
      20s))
      << listed.value;
  const std::string id = model.value("id", "");
  const Answer presence = b->call("presence_query", {{"ids", Json::array({id})}});
  ASSERT_TRUE(presence.ok) << presence.error;
  EXPECT_EQ(presence.value.value(id, ""), "online") << presence.value;

  upstream->stop();
  ASSERT_TRUE(chat("down").ok);
  EXPECT_EQ(chat_events("down").back()["text"], "⚠ " + std::string(gateway::kUpstreamUnreachableText));
  // The closing event as the page receives it.
  Json closing;
  for (const auto& [name, payload] : b->events()) {
    if (name != "core://event" || !payload.contains("msg") ||
        payload["msg"]["typeUrl"] != "quorvel.agent.delta.v1")
      continue;
    const Json body = Json::parse(payload["msg"]["body"].get<std::string>());
    if (body["streamId"] == "down" && body["done"] == true) closing = payload;
  }
  ASSERT_FALSE(closing.is_null());
  EXPECT_EQ(closing["msg"].value("from", ""), id) << closing;

  if (const char* file = std::getenv("TV_MODEL_ROW_REPLIES")) {
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"model", id},
                {"directory_query", listed.value},
                {"presence_query", presence.value},
                {"core_event#failed_answer", closing}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

// A home node that is no node address: the program refuses its configuration at once, and the
// start reports its exit status and its message.
TEST_F(ServedModelTest, AHomeThatIsNoNodeFailsTheStart) {
  const Json share = {{"localId", ""}, {"entityId", ""},        {"displayName", "Nowhere"},
                      {"model", "m"},  {"homeNode", "no node"}, {"baseUrl", upstream->base_url()}};
  const Answer stored = a->call("llm_model_upsert", {{"share", share}});
  ASSERT_TRUE(stored.ok) << stored.error;
  ASSERT_TRUE(a->call("llm_model_set_key", {{"localId", stored.value["localId"]}, {"apiKey", "sk"}}).ok);
  const Answer online = a->call("llm_model_online", {{"localId", stored.value["localId"]}});
  ASSERT_FALSE(online.ok);
  EXPECT_TRUE(online.error.starts_with("dovureza 立即退出 (status=exit code: 2)")) << online.error;
  EXPECT_NE(
      online.error.find("vx-llm-dovureza: gateway.toml: `home_node` is neither a node address nor a node id"),
      std::string::npos)
      << online.error;
}

}  // namespace served_model_e2e_test
