// Trying a model endpoint before or after its settings are saved: one chat completion that asks
// for a single token, answered with whether it worked and how long it took, or with the kind of
// failure and a hint. Only a configuration that names no endpoint or model, or a stored provider
// that is gone, fails the request; a failing endpoint is an ordinary answer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/app/models/provider_services.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

inline constexpr std::uint64_t kProbeMinTimeoutMs = 3000;
inline constexpr std::uint64_t kProbeMaxTimeoutMs = 30000;
inline constexpr std::uint64_t kProbeDefaultTimeoutMs = 60000;

// The time-out a probe waits: a given one within 3000–30000 ms, else the default, clamped.
std::uint64_t clamp_probe_timeout(std::optional<std::uint64_t> timeout_ms);

// What is probed: the request's members over a stored provider's ("id"), or the request's alone.
struct EndpointProbe {
  std::string base_url;  // without trailing "/"
  std::string api_key;
  std::string model;
  std::uint64_t timeout_ms = kProbeMaxTimeoutMs;  // clamped
  bool operator==(const EndpointProbe&) const = default;
};

// "供应商不存在，可能已被删除", "base_url 不能为空", "模型 ID 不能为空" (bad_request).
AppResult<EndpointProbe> resolve_endpoint_probe(const ProviderServices& services, const base::Json& config);

struct ProbeOutcome {
  bool ok = false;
  std::uint64_t latency_ms = 0;  // when ok
  std::string failure;  // when not: "请求模型失败: …", "HTTP {}: {}" or "模型服务返回 HTTP {}"
};

// Sends {"model","messages":[{"role":"user","content":"ping"}],"max_tokens":1} through a model
// client of the probe's settings (temperature 0.2), within the time-out.
boost::asio::awaitable<ProbeOutcome> probe_endpoint(EndpointProbe probe,
                                                    boost::asio::any_io_executor executor);

// {"service","ok":true,"latency_ms"} or {"service","ok":false,"err_kind","message"}.
base::Json probe_reply(const ProbeOutcome& outcome);

// The "test_model_config" request: the three steps above. The provider is looked up under its
// providers lock before anything is sent; no lock is held during the exchange.
boost::asio::awaitable<AppResult<base::Json>> test_model_endpoint(base::Json config,
                                                                  ProviderServices services);

}  // namespace agent::app
