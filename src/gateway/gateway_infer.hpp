// Answering one model.infer call from the upstream endpoint. Every answer is a kind-15 frame to
// the caller naming the call's frame as its reference, with the call's correlation id and seq
// 1, 2, ...; the last one has done set. "stream" false: one upstream POST whose body is the
// result unchanged. "stream" true: each piece as {"delta": text}, then the whole chat completion.
// A failure is ok false with its text; the upstream part is bounded by the call's timeout_ms.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/async_mutex.hpp"
#include "gateway/gateway_config.hpp"
#include "gateway/gateway_policy.hpp"
#include "gateway/gateway_state_report.hpp"
#include "mesh_client/mesh_client.hpp"
#include "net/http_client.hpp"

namespace gateway {

// The time an upstream call gets when its caller names none (timeout_ms 0).
inline constexpr std::chrono::milliseconds kDefaultCallTimeout{120000};
inline constexpr std::string_view kTooLargeText = "upstream answer too large";
inline constexpr std::string_view kAnswerTypeUrl = "openai.chat.v1";
// What a caller learns when the upstream cannot be reached: the provider's own cause names its
// upstream address and goes only to its state file.
inline constexpr std::string_view kUpstreamUnreachableText =
    "提供方的上游模型服务暂时无法连接，请稍后重试或联系提供方";

// What every call shares; lives as long as the program.
struct InferService {
  InferService(boost::asio::any_io_executor executor, GatewayConfig config, std::string api_key);

  GatewayConfig config;
  std::string api_key;
  p2p::NodeId self{};
  net::HttpClient http;
  base::AsyncSemaphore upstream_slots;
  TokenBudget budget;
  StateReport report;
};

// Answers `call`, which arrived on `client`; never throws.
boost::asio::awaitable<void> answer_call(std::shared_ptr<InferService> service,
                                         std::shared_ptr<mesh_client::MeshClient> client,
                                         mesh_client::IncomingCall call);

}  // namespace gateway
