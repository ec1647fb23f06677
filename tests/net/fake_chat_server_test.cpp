// The scripted OpenAI-compatible server of the fakes, read by the HTTP client: whole and streamed.
#include "fakes/fake_chat_server.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include "net/http_client.hpp"
#include "p2p/loopback_harness.hpp"

namespace fake_chat_server_test {

namespace asio = boost::asio;

// Runs one client against a scripted server inside a coroutine and asks twice, first for a whole
// answer and then for a streamed one. The script is set once and serves both requests; the stream
// member of the request body decides the form of the answer.
TEST(FakeChatServer, AnswersWholeOrStreamed) {
  p2p_test::run_async([]() -> asio::awaitable<void> {
    auto server = co_await fakes::FakeChatServer::start();
    server->script({"Hel", "lo"});
    net::HttpClient client(co_await asio::this_coro::executor);
    for (bool stream : {false, true}) {
      net::HttpClientRequest request;
      request.method = "POST";
      request.url = server->base_url() + "/chat/completions";
      request.body = stream ? R"({"stream":true})" : "{}";
      auto response = co_await client.send(std::move(request));
      P2P_REQUIRE(response.has_value());
      EXPECT_EQ(response->status, 200u);
      if (stream) {
        EXPECT_EQ(response->headers.find("content-type").value_or(""), "text/event-stream");
        // Each scripted piece travels as its own delta, so "Hel" appears alone here, whereas the
        // whole answer joins the pieces into "Hello".
        EXPECT_NE(response->body.find(R"("delta":{"content":"Hel"})"), std::string::npos) << response->body;
        EXPECT_TRUE(response->body.ends_with("data: [DONE]\n\n"));
      } else {
        EXPECT_NE(response->body.find(R"("content":"Hello")"), std::string::npos) << response->body;
      }
    }
    // The server keeps the body of both requests.
    EXPECT_EQ(server->bodies().size(), 2u);
    server->stop();
  });
}

}  // namespace fake_chat_server_test
