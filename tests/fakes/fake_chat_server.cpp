#include "fakes/fake_chat_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "fakes/fake_provider.hpp"
#include "net/http_server.hpp"

namespace fakes {

namespace asio = boost::asio;

struct FakeChatServer::State {
  mutable std::mutex state_lock;  // guards pieces and bodies
  std::vector<std::string> pieces{"pong"};
  std::vector<std::string> bodies;
};

namespace fake_chat_server_detail {

std::string chunk_event(const std::string& piece, bool last) {
  nlohmann::ordered_json delta = nlohmann::ordered_json::object();
  if (!last) delta["content"] = piece;
  nlohmann::ordered_json choice = {{"index", 0}, {"delta", delta}};
  choice["finish_reason"] = last ? nlohmann::ordered_json("stop") : nlohmann::ordered_json();
  nlohmann::ordered_json out = {{"id", "chatcmpl-fake"},
                                {"object", "chat.completion.chunk"},
                                {"created", 1700000000},
                                {"model", "fake-model"},
                                {"choices", nlohmann::ordered_json::array({choice})}};
  return "data: " + out.dump() + "\n\n";
}

asio::awaitable<net::HttpResponse> answer(std::shared_ptr<FakeChatServer::State> state,
                                          net::HttpRequest request) {
  std::vector<std::string> pieces;
  {
    std::lock_guard lock(state->state_lock);
    state->bodies.push_back(request.body);
    pieces = state->pieces;
  }
  const auto body = nlohmann::ordered_json::parse(request.body, nullptr, false);
  const bool stream = body.is_object() && body.value("stream", false);
  if (!stream) {
    std::string whole;
    for (const auto& p : pieces) whole += p;
    co_return net::HttpResponse::json(200, chat_completion_json(whole));
  }
  std::string events;
  for (const auto& p : pieces) events += chunk_event(p, false);
  events += chunk_event("", true);
  events += "data: [DONE]\n\n";
  co_return net::HttpResponse::text(200, std::move(events), "text/event-stream");
}

asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

}  // namespace fake_chat_server_detail

asio::awaitable<std::shared_ptr<FakeChatServer>> FakeChatServer::start() {
  auto out = std::make_shared<FakeChatServer>();
  out->state_ = std::make_shared<State>();
  net::Router router;
  auto state = out->state_;
  router.add("POST", "/v1/chat/completions", [state](net::HttpRequest request) {
    return fake_chat_server_detail::answer(state, std::move(request));
  });
  auto executor = co_await asio::this_coro::executor;
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router));
  if (!server) throw std::runtime_error("fake chat server: " + server.error().message);
  out->server_ = std::move(*server);
  asio::co_spawn(executor, fake_chat_server_detail::serve(out->server_), asio::detached);
  co_return out;
}

FakeChatServer::~FakeChatServer() = default;

std::string FakeChatServer::base_url() const { return "http://" + server_->address().text() + "/v1"; }

void FakeChatServer::script(std::vector<std::string> pieces) {
  std::lock_guard lock(state_->state_lock);
  state_->pieces = std::move(pieces);
}

std::vector<std::string> FakeChatServer::bodies() const {
  std::lock_guard lock(state_->state_lock);
  return state_->bodies;
}

void FakeChatServer::stop() { server_->stop(); }

}  // namespace fakes
