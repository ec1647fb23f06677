// Model chat streams through an application core: the upstream road to a model the user serves
// (against the scripted chat server) and the peer road to a provider on the fake home node, with
// their events, closing texts, cancels and reused stream ids.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>

#include "app/connection/held_messages.hpp"
#include "app/ipc/chat_bindings.hpp"
#include "app/ipc/store_bindings.hpp"
#include "app/llm/chat_stream.hpp"
#include "app/llm/model_secrets.hpp"
#include "app/local_store/chat_store.hpp"
#include "base/os_error.hpp"
#include "fakes/fake_chat_server.hpp"
#include "mesh_client/result_order.hpp"
#include "proxy_rig.hpp"
#include "support/full_disk.hpp"

namespace chat_stream_test {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using ipc_test::Answer;

const std::string kOwnEntity = base::hex_encode(p2p_test::test_key(21).public_key());

std::string sse_piece(const std::string& text) {
  return fakes::http_chunk("data: " + Json{{"choices", {{{"delta", {{"content", text}}}}}}}.dump() + "\n");
}

// How many events of stream `id` are among `events`.
std::size_t count_of(const std::vector<ipc_test::AppCore::Event>& events, const std::string& id) {
  std::size_t n = 0;
  for (const auto& [name, payload] : events) {
    if (name != "core://event" || payload["msg"]["typeUrl"] != "quorvel.agent.delta.v1") continue;
    if (Json::parse(payload["msg"]["body"].get<std::string>())["streamId"] == id) ++n;
  }
  return n;
}

class ChatStreamTest : public proxy_test::ProxyTest {
 protected:
  void SetUp() override {
    ProxyTest::SetUp();
    ASSERT_TRUE(app::ipc::register_chat_commands(core->dispatcher(), core->services(), chat_timings()));
    chat = run(fakes::FakeChatServer::start());
  }

  // Short: silent providers close their chats quickly.
  virtual app::ipc::ChatTimings chat_timings() const { return {5s, 1500ms}; }

  void TearDown() override {
    if (chat) chat->stop();
    ProxyTest::TearDown();
  }

  // A served model whose upstream is the scripted chat server; with or without a stored key.
  void serve_model(bool with_key = true) {
    auto dir = app::llm::llm_model_dir(core->services().data_dir);
    ASSERT_TRUE(dir);
    app::llm::ModelShare share;
    share.local_id = "0123456789abcdef0123456789abcdef";
    share.entity_id = kOwnEntity;
    share.base_url = chat->base_url() + "/";
    share.model = "up-model";
    ASSERT_TRUE(app::llm::save_model_share(*dir, share));
    if (with_key) {
      auto key = app::state::unlocked_vault_key(core->state);
      ASSERT_TRUE(key);
      ASSERT_TRUE(
          app::llm::seal_to_file(*key, app::llm::key_path(*dir, share.local_id), base::as_bytes("sk-up")));
    }
  }

  Answer stream(const std::string& target, const std::string& id,
                Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}})) {
    return call("llm_chat_stream", {{"target", target}, {"messages", messages}, {"streamId", id}});
  }

  // The events of stream `id` as (msg, body) pairs, once its closing event is there.
  std::vector<std::pair<Json, Json>> events_of(const std::string& id, std::size_t closings = 1) {
    std::vector<std::pair<Json, Json>> out;
    core->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
      out.clear();
      std::size_t done = 0;
      for (const auto& [name, payload] : events) {
        if (name != "core://event" || payload["msg"]["typeUrl"] != "quorvel.agent.delta.v1") continue;
        Json body = Json::parse(payload["msg"]["body"].get<std::string>());
        if (body["streamId"] != id) continue;
        if (body["done"] == true) ++done;
        out.emplace_back(payload["msg"], body);
      }
      return done >= closings;
    });
    return out;
  }

  std::string closing_text(const std::string& id) {
    auto events = events_of(id);
    if (events.empty() || events.back().second["done"] != true) return "<no closing event>";
    return events.back().second["text"];
  }

  std::shared_ptr<fakes::FakeChatServer> chat;
};

TEST_F(ChatStreamTest, OwnModelStreamsPiecesThenTheFinalContent) {
  serve_model();
  chat->answer(
      fakes::ScriptedAnswer()
          .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked))
          .bytes(sse_piece("Hel"))
          .pause(30ms)
          .bytes(sse_piece("lo "))
          .pause(30ms)
          .bytes(sse_piece("you") + fakes::http_chunk("data: [DONE]\n") + std::string(fakes::kLastChunk)));
  std::string upper = kOwnEntity;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Answer started = stream("  " + upper + " ", "s1");
  ASSERT_TRUE(started.ok) << started.error;
  EXPECT_TRUE(started.value.is_null());
  const auto events = events_of("s1");
  ASSERT_EQ(events.size(), 4u);
  const char* texts[] = {"Hel", "Hello ", "Hello you", "Hello you"};
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].second["seq"], i + 1);
    EXPECT_EQ(events[i].first["seq"], i + 1);
    EXPECT_EQ(events[i].second["text"], texts[i]);
    EXPECT_EQ(events[i].second["done"], i == 3);
    EXPECT_EQ(events[i].first["from"], upper);
    EXPECT_EQ(events[i].first["to"], core->user);
  }
  const auto requests = chat->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("authorization"), "Bearer sk-up");
  EXPECT_EQ(
      requests[0].body,
      R"({"model":"up-model","messages":[{"role":"user","content":"hi"}],"stream":true,"stream_options":{"include_usage":true}})");
  EXPECT_FALSE(call("llm_chat_cancel", {{"streamId", "s1"}}).value.get<bool>());
}

TEST_F(ChatStreamTest, OwnModelFailuresCloseWithTheRightText) {
  serve_model();
  chat->answer(fakes::ScriptedAnswer().bytes(fakes::http_whole(401, "application/json", "")));
  ASSERT_TRUE(stream(kOwnEntity, "e401").ok);
  const auto refused = events_of("e401");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].second["seq"], 1);
  EXPECT_EQ(refused[0].second["text"], "⚠ 模型无输出(检查 Base URL/Key/模型名)");

  // A broken answer after pieces says so instead of looking complete.
  chat->answer(
      fakes::ScriptedAnswer()
          .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked))
          .bytes(sse_piece("a") + sse_piece("b"))
          .hang());
  ASSERT_TRUE(stream(kOwnEntity, "cut").ok);
  const auto cut = events_of("cut");
  ASSERT_EQ(cut.size(), 3u);
  const std::string text = cut.back().second["text"];
  EXPECT_TRUE(text.starts_with("⚠ 回答不完整（")) << text;
  EXPECT_TRUE(text.ends_with("）\n\nab")) << text;
}

TEST_F(ChatStreamTest, StartFailuresRegisterNothing) {
  serve_model(false);
  const std::pair<Answer, std::string> cases[] = {
      {stream(kOwnEntity, "nokey"), "未配置 API Key"},
      {stream(kOwnEntity, "empty", Json::array()), "messages 为空"},
      {stream("xyz", "bad"), "需要 64 位十六进制的公钥/EntityId"},
  };
  for (const auto& [answer, error] : cases) {
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.error, error);
  }
  // Messages are read as chat messages: a role is required, a missing content is empty.
  const Answer shape = stream(kOwnEntity, "shape", Json::array({{{"content", "hi"}}}));
  EXPECT_FALSE(shape.ok);
  EXPECT_NE(shape.error.find("missing field `role`"), std::string::npos) << shape.error;
  for (const char* id : {"nokey", "empty", "bad", "shape"}) {
    EXPECT_FALSE(call("llm_chat_cancel", {{"streamId", id}}).value.get<bool>()) << id;
  }
}

// Streams that only a cancel or a second stream under the same id may end: the upstream's silence
// bound lies far beyond the test, so a busy machine's slow round trip cannot end them first.
class ChatStreamCancelTest : public ChatStreamTest {
 protected:
  app::ipc::ChatTimings chat_timings() const override { return {300s, 1500ms}; }
};

TEST_F(ChatStreamCancelTest, CancelAfterTwoPiecesAndAReusedId) {
  serve_model();
  const auto stalled = [] {
    return fakes::ScriptedAnswer()
        .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked))
        .bytes(sse_piece("a") + sse_piece("b"))
        .hang();
  };
  chat->answer(stalled());
  ASSERT_TRUE(stream(kOwnEntity, "c1").ok);
  core->wait_events([](const auto& events) { return count_of(events, "c1") >= 2; });
  EXPECT_TRUE(call("llm_chat_cancel", {{"streamId", "c1"}}).value.get<bool>());
  const auto cancelled = events_of("c1");
  ASSERT_EQ(cancelled.size(), 3u);
  EXPECT_EQ(cancelled.back().second["seq"], 3);
  EXPECT_EQ(cancelled.back().second["text"], "ab");
  EXPECT_FALSE(call("llm_chat_cancel", {{"streamId", "c1"}}).value.get<bool>());

  // A second stream under a running stream's id closes the first; the second runs to its end.
  chat->answer(stalled());
  chat->answer(
      fakes::ScriptedAnswer()
          .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}}, fakes::BodyFraming::Chunked))
          .bytes(sse_piece("x"))
          .pause(300ms)
          .bytes(sse_piece("y") + std::string(fakes::kLastChunk)));
  ASSERT_TRUE(stream(kOwnEntity, "r").ok);
  core->wait_events([](const auto& events) { return count_of(events, "r") >= 2; });
  ASSERT_TRUE(stream(kOwnEntity, "r").ok);
  const auto both = events_of("r", 2);
  ASSERT_FALSE(both.empty());
  EXPECT_EQ(both.back().second["text"], "xy");
  std::size_t closings = 0;
  for (const auto& [msg, body] : both) closings += body["done"] == true ? 1 : 0;
  EXPECT_EQ(closings, 2u);
}

TEST_F(ChatStreamTest, PeerCallSettingsWithAndWithoutAProxy) {
  provider->script(fakes::ProviderScript::in_pieces({"p", "q"}));
  ASSERT_TRUE(stream(proxy_test::kProviderHex, "n1").ok);
  events_of("n1");
  // A running proxy: its grant, time-out and model.
  const Answer grant_saved =
      call("llm_grant_save", {{"providerId", proxy_test::kProviderHex}, {"grantB64", grant_text()}});
  ASSERT_TRUE(grant_saved.ok) << grant_saved.error;
  run([](app::state::AppState& state) -> boost::asio::awaitable<void> {
    app::state::ProxyEntry entry;
    entry.provider_id = proxy_test::kProviderHex;
    {
      auto config = co_await entry.config->lock();
      config->model = "prox-model";
      config->timeout = 300s;
    }
    auto registry = co_await state.proxies->lock();
    registry->emplace(proxy_test::kProviderHex, entry);
  }(core->state));
  ASSERT_TRUE(stream(proxy_test::kProviderHex, "n2").ok);
  events_of("n2");
  std::string upper = proxy_test::kProviderHex;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(stream(upper, "n3").ok);
  EXPECT_EQ(closing_text("n3"), "p");

  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u);
  const auto payload = [](const mesh::Command& c) { return c.params().value(); };
  EXPECT_FALSE(calls[0].has_grant());
  EXPECT_EQ(calls[0].timeout_ms(), 120000u);
  EXPECT_EQ(payload(calls[0]), R"({"messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_TRUE(calls[1].has_grant());  // the saved grant serves a proxy without one
  EXPECT_EQ(calls[1].timeout_ms(), 300000u);
  EXPECT_EQ(payload(calls[1]),
            R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"model":"prox-model"})");
  EXPECT_EQ(calls[2].timeout_ms(), 120000u);  // capital hex finds no proxy
  EXPECT_EQ(payload(calls[2]), payload(calls[0]));
}

TEST_F(ChatStreamTest, PeerClosingTexts) {
  struct Case {
    fakes::ProviderScript script;
    std::string closing;
  };
  const std::vector<Case> cases = {
      {fakes::ProviderScript::refuse("DENIED: x"),
       "⚠ " + std::string(app::llm::kGrantHintText) + "（原因：对方拒绝了这次调用；原文：DENIED: x）"},
      {fakes::ProviderScript::refuse(""), "⚠ provider 流式错误"},
      {fakes::ProviderScript::pieces_then({"a", "b"}, "boom"), "⚠ boom"},
      // A grant refusal: the hint, with its cause in Chinese and the gateway's words once.
      {fakes::ProviderScript::refuse("denied: grant required"),
       "⚠ " + std::string(app::llm::kGrantHintText) +
           "（原因：对方要求出示 Grant，你还没有；原文：denied: grant required）"},
      {fakes::ProviderScript::refuse("denied: grant expired"),
       "⚠ " + std::string(app::llm::kGrantHintText) +
           "（原因：你的 Grant 已过期；原文：denied: grant expired）"},
      {fakes::ProviderScript::refuse("p2p infer failed: denied: grant audience mismatch"),
       "⚠ " + std::string(app::llm::kGrantHintText) +
           "（原因：这份 Grant 不是签给你的公钥的；原文：p2p infer failed: denied: grant audience "
           "mismatch）"},
      // The gateway's other texts are said in Chinese, its words kept after them.
      {fakes::ProviderScript::refuse("busy: all 4 upstream calls in use"),
       "⚠ 模型正忙，所有上游调用都在使用中，请稍后重试（原文：busy: all 4 upstream calls in use）"},
      {fakes::ProviderScript::refuse("upstream timed out after 300000 ms"),
       "⚠ 模型的上游没有及时回答（原文：upstream timed out after 300000 ms）"},
      {fakes::ProviderScript::silence(), "⚠ 模型无输出(provider 未回内容或已超时)"},
      {fakes::ProviderScript::pieces_then({"a", "b"}, std::nullopt),
       "⚠ 回答不完整（provider 超时未完成）\n\nab"},
      {fakes::ProviderScript::answer(fakes::chat_completion_json("whole")), "whole"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    provider->script(cases[i].script);
    const std::string id = "p" + std::to_string(i);
    ASSERT_TRUE(stream(proxy_test::kProviderHex, id).ok);
    EXPECT_EQ(closing_text(id), cases[i].closing) << i;
  }
}

TEST_F(ChatStreamTest, PeerCancelAfterTwoPieces) {
  provider->script(fakes::ProviderScript::pieces_then({"a", "b"}, std::nullopt));
  ASSERT_TRUE(stream(proxy_test::kProviderHex, "pc").ok);
  core->wait_events([](const auto& events) { return count_of(events, "pc") >= 2; });
  EXPECT_TRUE(call("llm_chat_cancel", {{"streamId", "pc"}}).value.get<bool>());
  const auto events = events_of("pc");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back().second["seq"], 3);
  EXPECT_EQ(events.back().second["text"], "ab");
}

// The provider stopped its model (its gateway left the node): the chat says so at once as the
// model's answer, and the stream leaves nothing behind to cancel.
TEST_F(ChatStreamTest, AModelItsProviderStoppedIsSaidInTheChat) {
  run(provider->stop());
  const Answer answer = stream(proxy_test::kProviderHex, "stopped");
  ASSERT_TRUE(answer.ok) << answer.error;
  const auto events = events_of("stopped");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events.back().second["text"],
            "⚠ 模型当前未在提供服务（提供方已停止该模型或不在线）（原文：peer offline）");
  EXPECT_FALSE(call("llm_chat_cancel", {{"streamId", "stopped"}}).value.get<bool>());
}

TEST_F(ChatStreamTest, PeerRoadNeedsAConnection) {
  (void)call("disconnect");
  const Answer answer = stream(proxy_test::kProviderHex, "off");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "未连接节点: 尚未连接");
  EXPECT_FALSE(call("llm_chat_cancel", {{"streamId", "off"}}).value.get<bool>());
}

// Without the chat's short wait: only the held bound may let a held answer go.
class ChatStreamHeldBoundTest : public ChatStreamTest {
 protected:
  app::ipc::ChatTimings chat_timings() const override { return {5s, std::nullopt}; }
};

// A provider that never sends its first piece: once what waits for it would pass the bound of
// held pieces (in count or in bytes) the answer is shown, the held pieces in their order and the
// rest as it comes, and a later gap is not waited for (the gap's wait is 20 s). The provider sends
// nothing past the piece that passes the bound until the first text has been shown.
TEST_F(ChatStreamHeldBoundTest, PeerPiecesPastTheHeldBoundGoOnAsTheyCome) {
  constexpr std::size_t kPad = std::size_t{256} << 10;
  struct Case {
    const char* name;
    std::size_t held;  // pieces 2, 3, … sent before the provider waits
    std::size_t pad;   // bytes of each that the chat does not show
  };
  const Case cases[] = {
      {"count", mesh_client::kMaxHeldPieces + 1, 0},
      {"bytes", mesh_client::kMaxHeldBytes / kPad, kPad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::uint32_t, std::string>> results;
    std::string shown;
    auto add = [&](std::uint32_t seq, std::size_t pad) {
      results.emplace_back(seq,
                           Json{{"delta", std::to_string(seq) + ","}, {"pad", std::string(pad, 'p')}}.dump());
      shown += std::to_string(seq) + ",";
    };
    const auto last_held = static_cast<std::uint32_t>(c.held + 1);
    for (std::uint32_t seq = 2; seq <= last_held; ++seq) add(seq, c.pad);
    add(last_held + 2, 0);                    // after a gap of one
    results.emplace_back(last_held + 3, "");  // the end, without a result
    provider->hold();
    provider->script(fakes::ProviderScript::numbered(results, c.held));
    const std::string id = std::string("hb-") + c.name;
    ASSERT_TRUE(stream(proxy_test::kProviderHex, id).ok);
    ASSERT_TRUE(core->wait_events([&](const auto& events) { return count_of(events, id) >= 1; }));
    provider->release();
    const auto events = events_of(id);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().second["text"], "2,");
    EXPECT_EQ(events.back().second["text"], shown);
  }
}

// The application's connection renews past three pushed streams.
class ChatStreamRenewalTest : public ChatStreamTest {
 protected:
  ipc_test::CoreOptions core_options() const override {
    ipc_test::CoreOptions options;
    options.timings.renewal.pushed_streams = 3;
    return options;
  }
  // The answer waits for the renewal: no short wait of the chat may end it first.
  app::ipc::ChatTimings chat_timings() const override { return {5s, std::nullopt}; }
};

// While the application's connection renews, the node spreads a peer's streamed answer over the
// old and the new connection, its last pieces first: the chat still grows it in order and closes
// it whole.
TEST_F(ChatStreamRenewalTest, AnAnswerSpreadOverARenewalIsShownWholeAndInOrder) {
  ASSERT_EQ(node->connections_accepted(), 2u);  // the application's (0) and the provider's (1)
  auto me = app::state::parse_entity_id(core->user);
  ASSERT_TRUE(me);
  // The renewed connection is the third the node accepts.
  node->scatter_results_to(*me, {{3, 2}, {2, 2}, {1, 0}, {0, 0}});
  provider->script(fakes::ProviderScript::in_pieces({"一", "二", "三", ""}));
  ASSERT_TRUE(stream(proxy_test::kProviderHex, "sr").ok);
  // Three pushes on the application's connection start its renewal; the answer's call holds the
  // old one.
  ASSERT_TRUE(run(node->push_receipts_on(0, 3)));

  const auto events = events_of("sr");
  std::vector<std::string> texts;
  for (const auto& [msg, body] : events) texts.push_back(body["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"一", "一二", "一二三", "一二三"}));
  EXPECT_EQ(node->connections_accepted(), 3u);
  // Its call over, the old connection says bye.
  EXPECT_EQ(run(node->next_client_close()).reason, "bye");
}

// A streamed answer reaches a page whose chat store refuses the write (a full disk), or a page that
// starts again before it stored it: through the real command handler and the page's store
// commands. The closing piece is held under the stream id until the store has the answer, handed
// again with the mark of a repeat, and released by the store's answer, also when the page stored it
// under a renamed id; the pieces before it are never held.
class HeldAnswerTest : public ChatStreamTest {
 protected:
  void SetUp() override {
    ChatStreamTest::SetUp();
    ASSERT_TRUE(app::ipc::register_store_commands(core->dispatcher(), core->services()));
    disk = std::make_unique<test_support::InjectedFullDisk>(core->dir.path());
    serve_model();
  }

  void answer_pieces(const std::vector<std::string>& pieces) {
    std::string bytes;
    for (const auto& p : pieces) bytes += sse_piece(p);
    chat->answer(fakes::ScriptedAnswer()
                     .bytes(fakes::http_head(200, {{"Content-Type", "text/event-stream"}},
                                             fakes::BodyFraming::Chunked))
                     .bytes(bytes + fakes::http_chunk("data: [DONE]\n") + std::string(fakes::kLastChunk)));
  }

  // The closing pieces of stream `id` handed again, once there are `count` of them.
  std::vector<Json> handed_again(const std::string& id, std::size_t count) {
    std::vector<Json> out;
    core->wait_events([&](const std::vector<ipc_test::AppCore::Event>& events) {
      out.clear();
      for (const auto& [name, payload] : events) {
        if (name != "core://event" || payload.value("again", false) != true) continue;
        if (Json::parse(payload["msg"]["body"].get<std::string>())["streamId"] == id) out.push_back(payload);
      }
      return out.size() >= count;
    });
    return out;
  }

  // What the page stores of a closing piece: the whole text as one message under `local_id`.
  Answer page_stores(const Json& closing, const std::string& local_id) {
    const Json body = Json::parse(closing["msg"]["body"].get<std::string>());
    const Json final = {{"id", local_id},       {"from", closing["msg"]["from"]}, {"to", core->user},
                        {"body", body["text"]}, {"ts", closing["msg"]["ts"]},     {"typeUrl", ""}};
    return call("chat_append", {{"user", core->user}, {"conv", kOwnEntity}, {"msg", final.dump()}});
  }

  // The stored messages of the model's conversation as (id, body).
  std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> out;
    auto tail = app::local_store::chat_tail(core->dir.path(), core->user, kOwnEntity, 50);
    if (!tail) return out;
    for (const auto& m : Json::parse(*tail)) out.emplace_back(m.value("id", ""), m.value("body", ""));
    return out;
  }

  std::unique_ptr<test_support::InjectedFullDisk> disk;
};

TEST_F(HeldAnswerTest, AnAnswerTheStoreRefusedIsHandedAgainUntilStoredOnce) {
  const auto& held = core->state.connection->held_messages;
  const std::size_t held_before = held->size();
  answer_pieces({"Hel", "lo ", "you"});
  disk->fill();
  ASSERT_TRUE(stream(kOwnEntity, "h1").ok);
  const auto events = events_of("h1");
  ASSERT_EQ(events.size(), 4u);
  const Json closing = {{"type", "message"}, {"msg", events.back().first}};
  const Answer refused = page_stores(closing, "h1");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, base::kDiskFullText);
  // The closing piece alone is held, under the stream id, with the whole text.
  ASSERT_EQ(held->size(), held_before + 1);
  const auto kept = held->events();
  EXPECT_EQ(app::connection::held_stream_id(kept.back()), "h1");
  EXPECT_EQ(kept.back()["again"], true);

  disk->free_space();
  // A page that starts again is handed it, and stores the whole answer once.
  EXPECT_TRUE(call("im_ready").value.is_null());
  const auto again = handed_again("h1", 1);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.back()["msg"], events.back().first);
  EXPECT_TRUE(page_stores(again.back(), "h1").ok);
  EXPECT_EQ(held->size(), held_before) << "released once stored";
  // A repeat the store answers as not new changes nothing.
  EXPECT_TRUE(page_stores(again.back(), "h1").ok);
  const auto rows = stored();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"h1", "Hello you"}));

  if (const char* file = std::getenv("TV_HELD_ANSWER")) {
    // The events of the answer as the page was handed them, for the page's tests.
    Json pieces = Json::array();
    for (const auto& e : events) pieces.push_back({{"type", "message"}, {"msg", e.first}});
    std::ofstream out(file, std::ios::trunc);
    out << Json{{"user", core->user},
                {"conv", kOwnEntity},
                {"pieces", pieces},
                {"again", again.back()},
                {"chat_append#full", refused.error}}
               .dump(1)
        << "\n";
    ASSERT_TRUE(out.good()) << file;
  }
}

TEST_F(HeldAnswerTest, AnAnswerStoredUnderARenamedIdIsReleased) {
  const auto& held = core->state.connection->held_messages;
  const std::size_t held_before = held->size();
  const struct {
    const char* stream;
    const char* stored_as;
    bool releases;
  } cases[] = {
      {"r1", "r1~1767000000123", true},
      {"r2", "r2~", false},        // not the renamed form
      {"r3", "r3~12ab", false},    // nor this
      {"r4", "other~123", false},  // another stream's id
  };
  for (const auto& c : cases) {
    answer_pieces({"x"});
    ASSERT_TRUE(stream(kOwnEntity, c.stream).ok);
    const auto events = events_of(c.stream);
    ASSERT_FALSE(events.empty());
    const std::size_t before = held->size();
    const Json closing = {{"type", "message"}, {"msg", events.back().first}};
    ASSERT_TRUE(page_stores(closing, c.stored_as).ok) << c.stored_as;
    EXPECT_EQ(held->size(), c.releases ? before - 1 : before) << c.stored_as;
  }
  // A held text message is not released by a renamed form of its id.
  const Json text = {{"type", "message"}, {"msg", {{"id", "t1"}, {"from", kOwnEntity}, {"body", "t"}}}};
  ASSERT_EQ(held->hold(text), app::connection::Keeping::Kept);
  const std::size_t before = held->size();
  held->release_all(Json{{"id", "t1~123"}});
  EXPECT_EQ(held->size(), before);
  EXPECT_GT(held->size(), held_before);
}

// A stream id the page gives again while the earlier answer under it is still held: the new answer is
// held too, apart (not taken for a repeat), storing one answer releases that one alone, and the page
// handed again what is held stores each answer once. The second answer reaches a store that refuses
// it as well, or one that takes it under the stream id itself, or under a renamed id (the open chat
// showed the first answer's row).
TEST_F(HeldAnswerTest, AnAnswerUnderTheStreamIdOfAHeldOneIsHeldApartAndEachIsStoredOnce) {
  const auto& held = core->state.connection->held_messages;
  const struct {
    const char* stream;
    std::optional<std::string> second_stored_as;  // nothing: refused on the full disk
  } cases[] = {
      {"u1", std::nullopt},
      {"u2", "u2"},
      {"u3", "u3~1767000000999"},
  };
  for (const auto& c : cases) {
    const std::string stream = c.stream;
    const std::size_t held_before = held->size();
    disk->fill();
    answer_pieces({"one"});
    ASSERT_TRUE(this->stream(kOwnEntity, stream).ok);
    const Json first = {{"type", "message"}, {"msg", events_of(stream).back().first}};
    ASSERT_FALSE(page_stores(first, stream).ok);
    if (c.second_stored_as) disk->free_space();
    answer_pieces({"two"});
    ASSERT_TRUE(this->stream(kOwnEntity, stream).ok);
    const Json second = {{"type", "message"}, {"msg", events_of(stream, 2).back().first}};
    EXPECT_EQ(Json::parse(second["msg"]["body"].get<std::string>())["text"], "two");
    EXPECT_EQ(page_stores(second, c.second_stored_as.value_or(stream)).ok, c.second_stored_as.has_value());
    EXPECT_EQ(held->size(), held_before + (c.second_stored_as ? 1 : 2)) << stream;
    disk->free_space();

    // What a page that starts again is handed, stored as the page stores a repeat: under the stream
    // id it is handed under.
    std::vector<std::string> handed_under;
    for (const auto& event : held->events()) {
      const std::string id = app::connection::held_stream_id(event);
      if (id != stream && !id.starts_with(stream + "~")) continue;
      EXPECT_EQ(event["again"], true);
      handed_under.push_back(id);
      EXPECT_TRUE(page_stores(event, id).ok) << id;
    }
    EXPECT_EQ(held->size(), held_before) << stream << ": each released once stored";
    std::map<std::string, std::string> rows;  // text -> id
    std::size_t count = 0;
    for (const auto& [id, body] : stored()) {
      if (id != stream && !id.starts_with(stream + "~")) continue;
      rows[body] = id;
      ++count;
    }
    EXPECT_EQ(count, 2u) << stream;
    ASSERT_TRUE(rows.contains("one") && rows.contains("two")) << stream;
    EXPECT_NE(rows["one"], rows["two"]);
    if (c.second_stored_as) {
      EXPECT_EQ(rows["two"], *c.second_stored_as);
      // The first is handed again under an id of its own when the second took the stream id.
      ASSERT_EQ(handed_under.size(), 1u);
      EXPECT_EQ(handed_under[0] == stream, *c.second_stored_as != stream) << handed_under[0];
    } else {
      EXPECT_EQ(rows["one"], stream);
      EXPECT_EQ(handed_under.size(), 2u);
    }
  }
}

// Which pieces of a stream are held: only a closing piece the page stores, under its stream id.
TEST(HeldAnswerPieces, OnlyAClosingPieceThePageStoresIsHeld) {
  const struct {
    const char* stream;
    bool done;
    const char* held_as;  // "" when not held
  } cases[] = {
      {"p1", false, ""},
      {"p1", true, "p1"},
      {"delegate:c:1", true, ""},  // the delegate sends its answer as a message of its own
  };
  for (const auto& c : cases) {
    app::connection::HeldMessages held;
    const auto event = app::state::agent_delta_event("llm", "me", c.stream, {1, "text", c.done}, 5);
    EXPECT_EQ(held.hold(event), app::connection::Keeping::Kept);
    EXPECT_EQ(app::connection::held_stream_id(event), c.held_as);
    const auto kept = held.events();
    ASSERT_EQ(kept.size(), std::string(c.held_as).empty() ? 0u : 1u) << c.stream;
    if (kept.empty()) continue;
    EXPECT_EQ(kept[0]["msg"], event["msg"]);
    EXPECT_TRUE(held.release(c.held_as));
  }
}

}  // namespace chat_stream_test
