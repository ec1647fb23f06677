#include "gateway/gateway_infer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <variant>

#include "base/async.hpp"
#include "base/background.hpp"
#include "base/clock.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "gateway/gateway_log.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh_client/gram_framing.hpp"
#include "net/chat_request.hpp"
#include "net/openai_stream.hpp"

namespace gateway {

namespace gateway_infer_detail {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// The answers of one call, numbered as they go out.
class Answers {
 public:
  Answers(mesh_client::MeshClient& client, const mesh_client::IncomingCall& call)
      : client_(client), call_(call) {}

  // Sends one answer; false when it could not go out as asked (a send failure, or an answer too
  // large for a frame, which goes out as a failure instead) and nothing more should follow.
  // Arguments are references to the caller's named values: GCC 12 may destroy temporaries made
  // inside a co_await expression twice.
  asio::awaitable<bool> send(bool ok, const std::string& value, bool done, const std::string& error) {
    // The failure that replaces an answer too large takes its place, and its number: the caller
    // puts a call's results in their order and would wait for a number that never comes.
    const std::uint32_t seq = ++seq_;
    mesh::CommandResult result = result_of(ok, value, done, error, seq);
    mesh::Gram frame = frame_of(result);
    bool as_asked = true;
    if (mesh::encode_gram(frame).size() > mesh_client::kMaxGramFrame) {
      result = result_of(false, {}, true, kTooLargeText, seq);
      frame = frame_of(result);
      as_asked = false;
    }
    auto sent = co_await mesh_client::send_gram(client_, frame);
    if (!sent) co_return false;
    if (result.has_result()) bytes_out_ += result.result().value().size();
    if (!result.ok()) failure_ = result.error();
    co_return as_asked;
  }

  asio::awaitable<bool> piece(const std::string& value) {
    co_return co_await send(true, value, false, kNoError);
  }
  asio::awaitable<void> finish(const std::string& value) { (void)co_await send(true, value, true, kNoError); }
  asio::awaitable<void> fail(const std::string& error) { (void)co_await send(false, kNoError, true, error); }

  std::size_t bytes_out() const { return bytes_out_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  inline static const std::string kNoError;

  mesh::CommandResult result_of(bool ok, const std::string& value, bool done, std::string_view error,
                                std::uint32_t seq) {
    mesh::CommandResult result;
    result.set_correlation_id(call_.command.correlation_id());
    result.set_ok(ok);
    if (!value.empty()) {
      result.mutable_result()->set_type_url(std::string(kAnswerTypeUrl));
      result.mutable_result()->set_value(value);
    }
    result.set_error(std::string(error));
    result.set_seq(seq);
    result.set_done(done);
    return result;
  }

  mesh::Gram frame_of(const mesh::CommandResult& result) {
    mesh::Any payload;
    payload.set_type_url("quorvel.v1.CommandResult");
    payload.set_value(result.SerializeAsString());
    mesh::Gram frame = mesh_client::gram_new(mesh::GramKind::RpcResponse, client_.self_id,
                                             base::as_bytes(call_.gram.sender()), std::move(payload));
    frame.set_gram_id(client_.draw_gram_id());
    frame.set_ref_gram_id(call_.gram.gram_id());
    return frame;
  }

  mesh_client::MeshClient& client_;
  const mesh_client::IncomingCall& call_;
  std::uint32_t seq_ = 0;
  std::size_t bytes_out_ = 0;
  std::optional<std::string> failure_;
};

// The request with its "model" set to `model`.
base::Result<std::string> with_model(std::string_view body, const std::string& model) {
  auto value = base::parse_json_text(body, base::decode_json_value);
  if (!value) return base::fail(value.error().display());
  if (!value->is_object()) return base::fail("the request is not a JSON object");
  (*value)["model"] = model;
  return base::write_json_value(*value);
}

// usage.total_tokens of a chat completion, when it is a non-negative integer.
std::uint64_t total_tokens_of(std::string_view bytes) {
  auto value = base::parse_json_text(bytes, base::decode_json_value);
  if (!value || !value->is_object()) return 0;
  const auto usage = value->find("usage");
  if (usage == value->end() || !usage->is_object()) return 0;
  const auto total = usage->find("total_tokens");
  if (total == usage->end() || !total->is_number_integer()) return 0;
  if (total->is_number_unsigned()) return total->get<std::uint64_t>();
  const auto signed_total = total->get<std::int64_t>();
  return signed_total < 0 ? 0 : static_cast<std::uint64_t>(signed_total);
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
  return "upstream timed out after " + std::to_string(timeout.count()) + " ms";
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// What the caller is told of a failed upstream call. A failure of the transfer itself (the
// upstream cannot be reached, or did not answer in time) is described by the HTTP client with the
// upstream's address, which is the provider's own: the caller gets a text of its own instead.
std::string caller_text(const base::Error& error) {
  if (error.kind == base::ErrorKind::Io) return std::string(kUpstreamUnreachableText);
  if (error.kind == base::ErrorKind::Timeout && !error.message.starts_with("上游"))
    return "upstream timed out";
  return error.message;
}

// A failed upstream call: its cause goes to the state file for the provider, the caller's text
// to the caller.
asio::awaitable<void> fail_upstream(InferService& service, Answers& answers, const std::string& cause,
                                    const std::string& told) {
  service.report.upstream(cause);
  co_await answers.fail(told);
}

// The producer of a streamed answer: closes the queue at its end, a failure as a last item (its
// cause already in the state file).
asio::awaitable<void> produce(std::shared_ptr<InferService> service, std::string body, std::string model,
                              base::QueueSender<net::ChatStreamItem> sender) {
  auto status =
      co_await net::chat_completions_stream(service->http, service->config.backend.base_url, service->api_key,
                                            std::move(body), std::move(model), sender);
  if (!status) {
    service->report.upstream(status.error().message);
    sender.push(net::ChatStreamItem{{}, false, caller_text(status.error())});
  }
}

asio::awaitable<void> answer_plain(const std::shared_ptr<InferService>& service, Answers& answers,
                                   const std::string& body, std::chrono::milliseconds timeout,
                                   Clock::time_point deadline) {
  net::HttpClientRequest request;
  request.method = "POST";
  request.url = net::chat_completions_url(service->config.backend.base_url);
  request.headers.add("Content-Type", "application/json");
  request.headers.add("Authorization", "Bearer " + service->api_key);
  request.body = body;
  request.timeout = left_until(deadline);
  auto response = co_await service->http.send(std::move(request));
  if (!response) {
    const std::string told = response.error().kind == base::ErrorKind::Timeout
                                 ? timed_out_text(timeout)
                                 : caller_text(response.error());
    co_await fail_upstream(*service, answers, response.error().message, told);
    co_return;
  }
  if (response->status < 200 || response->status > 299) {
    const std::string error = net::upstream_status_text(response->status, response->body);
    co_await fail_upstream(*service, answers, error, error);
    co_return;
  }
  service->report.upstream("");
  service->budget.spend(total_tokens_of(response->body), base::now_unix_millis());
  co_await answers.finish(response->body);
}

asio::awaitable<void> answer_streamed(const std::shared_ptr<InferService>& service, Answers& answers,
                                      const std::string& body, const std::string& model,
                                      std::chrono::milliseconds timeout, Clock::time_point deadline) {
  const auto executor = co_await asio::this_coro::executor;
  auto [sender, receiver] = base::make_queue<net::ChatStreamItem>(executor);
  base::spawn_detached(executor, "gateway produce", produce(service, body, model, std::move(sender)));
  asio::steady_timer timer(executor);
  timer.expires_at(deadline);
  for (;;) {
    auto next = co_await (receiver.next() || timer.async_wait(asio::use_awaitable));
    if (next.index() == 1) {
      const std::string error = timed_out_text(timeout);
      co_await fail_upstream(*service, answers, error, error);
      co_return;
    }
    const std::optional<net::ChatStreamItem> item = std::get<0>(std::move(next));
    if (!item) {
      const std::string error = "upstream answer ended early";
      co_await fail_upstream(*service, answers, error, error);
      co_return;
    }
    if (!item->error.empty()) {
      co_await answers.fail(item->error);
      co_return;
    }
    if (!item->done) {
      const bool going = co_await answers.piece(item->bytes);
      if (!going) co_return;
      continue;
    }
    service->report.upstream("");
    service->budget.spend(total_tokens_of(item->bytes), base::now_unix_millis());
    co_await answers.finish(item->bytes);
    co_return;
  }
  // Leaving drops the receiver: the producer stops and lets go of its transfer.
}

asio::awaitable<void> serve_call(const std::shared_ptr<InferService>& service,
                                 const mesh_client::IncomingCall& call, Answers& answers) {
  const mesh::Command& command = call.command;
  const std::string& sender = call.gram.sender();
  if (command.method() != "model.infer" || call.gram.receiver() != base::as_text(service->self) ||
      sender.size() != p2p::kNodeIdSize) {
    const std::string error(kUnknownMethodText);
    co_await answers.fail(error);
    co_return;
  }
  p2p::NodeId caller{};
  std::copy(sender.begin(), sender.end(), caller.begin());
  if (service->config.policy.require_grant) {
    const std::int64_t now = base::now_unix_millis();
    const auto refusal = grant_refusal(command.has_grant() ? &command.grant() : nullptr, service->self,
                                       caller, now < 0 ? 0 : static_cast<std::uint64_t>(now / 1000));
    if (refusal) {
      const std::string error(*refusal);
      co_await answers.fail(error);
      co_return;
    }
  }
  const std::string& params = command.params().value();
  auto request = net::read_chat_request(params);
  if (!request) {
    const std::string error = request.error().display();
    co_await answers.fail(error);
    co_return;
  }
  if (service->budget.exhausted(base::now_unix_millis())) {
    const std::string error(kBudgetText);
    co_await answers.fail(error);
    co_return;
  }
  const auto& models = service->config.backend.models;
  const std::string model = std::find(models.begin(), models.end(), request->model) != models.end()
                                ? request->model
                                : models.front();
  auto body = with_model(params, model);
  if (!body) {
    co_await answers.fail(body.error().message);
    co_return;
  }

  const std::chrono::milliseconds timeout =
      command.timeout_ms() == 0 ? kDefaultCallTimeout : std::chrono::milliseconds(command.timeout_ms());
  const auto deadline = Clock::now() + timeout;
  auto permit = co_await base::with_timeout(service->upstream_slots.acquire(), timeout);
  if (!permit) {
    const std::string error =
        "busy: all " + std::to_string(service->config.policy.max_concurrent) + " upstream calls in use";
    co_await answers.fail(error);
    co_return;
  }
  if (request->stream) {
    co_await answer_streamed(service, answers, *body, model, timeout, deadline);
  } else {
    co_await answer_plain(service, answers, *body, timeout, deadline);
  }
}

}  // namespace gateway_infer_detail

InferService::InferService(boost::asio::any_io_executor executor, GatewayConfig c, std::string key)
    : config(std::move(c)),
      api_key(std::move(key)),
      http(std::move(executor)),
      upstream_slots(config.policy.max_concurrent),
      budget(config.policy.daily_token_budget),
      report(config.state_file) {}

boost::asio::awaitable<void> answer_call(std::shared_ptr<InferService> service,
                                         std::shared_ptr<mesh_client::MeshClient> client,
                                         mesh_client::IncomingCall call) {
  namespace d = gateway_infer_detail;
  const auto started = d::Clock::now();
  d::Answers answers(*client, call);
  try {
    co_await d::serve_call(service, call, answers);
  } catch (...) {
    // Cancelled with the program's end; nothing more goes out.
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d::Clock::now() - started).count();
  const std::string caller = base::hex_encode(base::as_bytes(call.gram.sender()));
  std::string status = answers.failure() ? "failed" : "ok";
  // Refusals of the policy are fixed texts; other failures may quote the upstream, so only their
  // kind is logged.
  if (const auto& failure = answers.failure();
      failure &&
      (failure->starts_with("denied:") || failure->starts_with("quota:") || failure->starts_with("busy:") ||
       *failure == kUnknownMethodText || *failure == kTooLargeText)) {
    status += ": " + *failure;
  }
  log_line(base::LogLevel::Info, "call answered",
           {{"method", call.command.method()},
            {"caller", caller.substr(0, 16)},
            {"bytes_in", std::to_string(call.command.params().value().size())},
            {"bytes_out", std::to_string(answers.bytes_out())},
            {"status", status},
            {"ms", std::to_string(ms)}});
}

}  // namespace gateway
