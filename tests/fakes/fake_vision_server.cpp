#include "fakes/fake_vision_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

#include "net/http_server.hpp"

namespace fakes {

namespace asio = boost::asio;

struct FakeVisionServer::State {
  mutable std::mutex state_lock;  // guards replies, next and requests
  std::vector<VisionReply> replies;
  std::size_t next = 0;
  std::vector<VisionRequest> requests;
};

namespace fake_vision_server_detail {

asio::awaitable<void> serve(std::shared_ptr<net::HttpServer> server) { (void)co_await server->serve(); }

asio::awaitable<net::HttpResponse> reply(std::shared_ptr<FakeVisionServer::State> state,
                                         net::HttpRequest request) {
  VisionRequest seen;
  seen.path = request.path;
  seen.authorization = std::string(request.headers.find("authorization").value_or(""));
  seen.content_type = std::string(request.headers.find("content-type").value_or(""));
  seen.body = request.body;
  seen.json = nlohmann::ordered_json::parse(request.body, nullptr, false);
  if (seen.json.is_discarded()) seen.json = nullptr;
  VisionReply chosen = VisionReply::raw(500, "application/json", R"({"error":"no reply scripted"})");
  {
    std::lock_guard lock(state->state_lock);
    state->requests.push_back(std::move(seen));
    if (!state->replies.empty()) {
      chosen = state->replies[std::min(state->next, state->replies.size() - 1)];
      ++state->next;
    }
  }
  net::HttpResponse response;
  response.status = chosen.status;
  response.headers.add("Content-Type", chosen.content_type);
  for (auto& [name, value] : chosen.headers) response.headers.add(name, value);
  response.body = std::move(chosen.body);
  co_return response;
}

}  // namespace fake_vision_server_detail

VisionReply VisionReply::answer(const std::string& content, const std::string& reasoning) {
  nlohmann::ordered_json message = {{"role", "assistant"}, {"content", content}};
  if (!reasoning.empty()) message["reasoning_content"] = reasoning;
  nlohmann::ordered_json choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
  nlohmann::ordered_json out = {{"id", "chatcmpl-vision"},
                                {"object", "chat.completion"},
                                {"model", "fake-vision"},
                                {"choices", nlohmann::ordered_json::array({choice})}};
  return {200, "application/json", out.dump(), {}};
}

VisionReply VisionReply::raw(unsigned status, std::string content_type, std::string body) {
  return {status, std::move(content_type), std::move(body), {}};
}

std::string VisionRequest::user_text() const {
  const auto pointer = nlohmann::ordered_json::json_pointer("/messages/1/content/0/text");
  if (!json.is_object() || !json.contains(pointer) || !json[pointer].is_string()) return {};
  return json[pointer].get<std::string>();
}

std::shared_ptr<FakeVisionServer> FakeVisionServer::start(asio::any_io_executor executor) {
  namespace d = fake_vision_server_detail;
  auto out = std::make_shared<FakeVisionServer>();
  out->state_ = std::make_shared<State>();
  auto state = out->state_;
  net::Router router;
  router.add("POST", "/v1/chat/completions",
             [state](net::HttpRequest request) { return d::reply(state, std::move(request)); });
  net::HttpServerOptions options;
  options.body_limit = std::size_t{64} << 20;  // a screenshot travels inside the body
  auto server = net::HttpServer::bind(executor, {"127.0.0.1", 0, false}, std::move(router), options);
  if (!server) throw std::runtime_error("fake vision server: " + server.error().message);
  out->server_ = std::move(*server);
  asio::co_spawn(executor, d::serve(out->server_), asio::detached);
  return out;
}

FakeVisionServer::~FakeVisionServer() { stop(); }

std::string FakeVisionServer::base_url() const { return "http://" + server_->address().text() + "/v1"; }

void FakeVisionServer::script(std::vector<VisionReply> replies) {
  std::lock_guard lock(state_->state_lock);
  state_->replies = std::move(replies);
  state_->next = 0;
}

std::vector<VisionRequest> FakeVisionServer::requests() const {
  std::lock_guard lock(state_->state_lock);
  return state_->requests;
}

void FakeVisionServer::stop() {
  if (server_) server_->stop();
}

}  // namespace fakes
