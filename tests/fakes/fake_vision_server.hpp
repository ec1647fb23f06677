// An OpenAI-compatible vision model on 127.0.0.1 (a free port): every POST to
// <base>/chat/completions takes the next scripted reply (the last one repeats once the script is
// spent) and is recorded with its headers and its body read as JSON.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace net {
class HttpServer;
}

namespace fakes {

struct VisionReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // further header fields

  // A chat completion whose message holds `content`, and `reasoning` as "reasoning_content" when
  // it is not empty.
  static VisionReply answer(const std::string& content, const std::string& reasoning = "");
  static VisionReply raw(unsigned status, std::string content_type, std::string body);
};

struct VisionRequest {
  std::string path;
  std::string authorization;
  std::string content_type;
  std::string body;
  nlohmann::ordered_json json;  // null when the body is no JSON

  // The text part of the user message, or empty.
  std::string user_text() const;
};

class FakeVisionServer {
 public:
  static std::shared_ptr<FakeVisionServer> start(boost::asio::any_io_executor executor);
  ~FakeVisionServer();

  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  void script(std::vector<VisionReply> replies);
  std::vector<VisionRequest> requests() const;
  void stop();

  struct State;

 private:
  std::shared_ptr<net::HttpServer> server_;
  std::shared_ptr<State> state_;
};

}  // namespace fakes
