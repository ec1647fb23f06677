// Attachments on their way to the model through the workbench server, with the agent's model a
// client of the fake chat server: a staged upload, an inline image and a text file over the preview
// limit reach the model request as text blocks and an image, or a note where the model takes no
// images.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/encoding.hpp"
#include "bridge_rig.hpp"
#include "fakes/chat_request_view.hpp"
#include "fakes/fake_chat_server.hpp"

namespace {

using bridge_rig::AgentBridgeServerTest;
using fakes::ChatUserMessage;
using fakes::last_user_message;
using host_test::Json;
namespace ah = app::agent_host;

Json parse(const std::string& text) {
  auto value = base::parse_json_text(text, &base::decode_json_value);
  return value ? *value : Json();
}

// The workbench in "openai" mode against the fake chat server.
class WiringTurnInputHost : public AgentBridgeServerTest {
 protected:
  void SetUp() override {
    chat = run(fakes::FakeChatServer::start());
    auto config = ah::default_workbench_config();
    config.model = {"openai", chat->base_url(), "sk-test", "fake"};
    save(config);
    AgentBridgeServerTest::SetUp();
  }
  void TearDown() override {
    AgentBridgeServerTest::TearDown();
    run([](std::shared_ptr<fakes::FakeChatServer> server) -> boost::asio::awaitable<void> {
      server->stop();
      co_return;
    }(chat));
  }

  // Sends through /api/stream and answers the user message of the model request it caused.
  ChatUserMessage send(const Json& body) {
    const std::size_t before = chat->bodies().size();
    const std::string streamed = post("/api/stream", body.dump());
    EXPECT_TRUE(streamed.ends_with("data: {\"kind\":\"stream_done\"}\n\n")) << streamed;
    const std::optional<std::string> asked = fakes::turn_request(chat->bodies(), before);
    if (!asked) return {};
    return last_user_message(*asked);
  }

  std::shared_ptr<fakes::FakeChatServer> chat;
};

TEST_F(WiringTurnInputHost, TheModelRequestCarriesTheAttachments) {
  // A text file staged through the upload route, as the page stages a picked file.
  const std::string notes = "第一行：周报草稿\n第二行：下周计划\n";
  const Json staged = parse(post("/api/att/upload?name=notes.txt", notes));
  ASSERT_EQ(staged.value("ok", false), true) << staged.dump();
  const std::string long_log(70'000, 'z');
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  const std::string png64 = base::base64_encode(base::as_bytes(std::string_view(png)));
  const auto message = [&](const std::string& session) {
    return Json{{"session_id", session},
                {"text", "看看附件"},
                {"images", {{{"mime", "image/png"}, {"data_base64", png64}}}},
                {"files",
                 {{{"name", "notes.txt"}, {"path", staged["data"]["path"]}},
                  {{"name", "big.log"},
                   {"data_base64", base::base64_encode(base::as_bytes(std::string_view(long_log)))}}}}};
  };
  const std::string notes_block = "看看附件\n\n[附件 notes.txt]\n```\n" + notes + "\n```";
  const std::string log_block =
      "\n\n[附件 big.log]\n```\n" + long_log.substr(0, 65'536) + "\n…（内容过长，已截断）\n```";

  // The configured model takes no images: the image is left out with a note.
  const ChatUserMessage plain = send(message("s1"));
  EXPECT_EQ(plain.text, notes_block + log_block + "\n\n（图片内容已省略：当前模型不支持图片输入，共 1 张）");
  EXPECT_TRUE(plain.images.empty());

  // A provider whose model takes images becomes the active one: the image goes with the text.
  const Json provider =
      parse(post("/api", Json{{"cmd", "set_model_config"},
                              {"name", "看图"},
                              {"base_url", chat->base_url()},
                              {"api_key_action", "set"},
                              {"api_key_value", "sk-test"},
                              {"models", {{{"id", "fake"}, {"input_types", {"text", "image"}}}}}}
                             .dump()));
  ASSERT_EQ(provider.value("ok", false), true) << provider.dump();
  const std::string id = provider["data"]["id"];
  ASSERT_EQ(parse(post("/api", Json{{"cmd", "set_active_provider"}, {"id", id}}.dump())).value("ok", false),
            true);
  const ChatUserMessage seeing = send(message("s2"));
  EXPECT_EQ(seeing.text, notes_block + log_block);
  EXPECT_EQ(seeing.images, (std::vector<std::string>{"data:image/png;base64," + png64}));
}

}  // namespace
