#include "agent/app/models/provider_endpoint_test.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agent/app/models/provider_form.hpp"
#include "agent/app/models/provider_reads.hpp"
#include "agent/app/models/provider_views.hpp"
#include "agent/core/form_card_rules.hpp"
#include "agent/model/model_errors.hpp"
#include "agent/model/openai_client.hpp"
#include "agent/model/pending_key_model.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "net/http_client.hpp"

namespace agent::app {
namespace provider_endpoint_test_detail {

std::string non_empty_or(std::optional<std::string> text, std::string fallback) {
  if (text && !text->empty()) return std::move(*text);
  return fallback;
}

std::string probe_body(const std::string& model) {
  base::Json message = base::Json::object();
  message["role"] = "user";
  message["content"] = "ping";
  base::Json body = base::Json::object();
  body["model"] = model;
  body["messages"] = base::Json::array({std::move(message)});
  body["max_tokens"] = 1;
  return base::write_json_value(body);
}

}  // namespace provider_endpoint_test_detail

namespace petd = provider_endpoint_test_detail;

std::uint64_t clamp_probe_timeout(std::optional<std::uint64_t> timeout_ms) {
  return std::clamp(timeout_ms.value_or(kProbeDefaultTimeoutMs), kProbeMinTimeoutMs, kProbeMaxTimeoutMs);
}

AppResult<EndpointProbe> resolve_endpoint_probe(const ProviderServices& services, const base::Json& config) {
  std::optional<std::uint64_t> timeout = form_card_rules::count_member(config, "timeout_ms");
  const std::string base_url = json_text_member(config, "base_url").value_or("");
  const std::string model = json_text_member(config, "model").value_or("");
  const std::string key = json_text_member(config, "api_key_value").value_or("");

  EndpointProbe probe;
  const std::string id = json_text_member(config, "id").value_or("");
  if (!id.empty()) {
    const auto snapshot = locked_providers_snapshot(services, KeyReads::named(id));
    const NamedProvider* provider = snapshot ? find_provider(snapshot->file.providers, id) : nullptr;
    if (!provider) return std::unexpected(provider_refusal("供应商不存在，可能已被删除"));
    probe.base_url = petd::non_empty_or(base_url, provider->config.base_url);
    const bool typed = json_text_member(config, "api_key_action") == "set";
    // The stored key is tested as it is, never as no key because the store could not give it.
    if (!typed && provider->config.api_key.empty() && provider->api_key_unread) {
      const ApiKeyLookup unread = provider_key_lookup(snapshot->file, id);
      return std::unexpected(provider_refusal(
          unread_key_text(provider->name.empty() ? provider->id : provider->name, unread.cause)));
    }
    probe.api_key = typed ? key : provider->config.api_key;
    probe.model = petd::non_empty_or(model, provider->config.model);
    if (!timeout) timeout = provider->config.timeout_ms;
  } else {
    if (base_url.empty()) return std::unexpected(provider_refusal("base_url 不能为空"));
    if (model.empty()) return std::unexpected(provider_refusal("模型 ID 不能为空"));
    probe.base_url = base_url;
    probe.api_key = key;
    probe.model = model;
  }
  while (probe.base_url.ends_with('/')) probe.base_url.pop_back();
  probe.timeout_ms = clamp_probe_timeout(timeout);
  return probe;
}

boost::asio::awaitable<ProbeOutcome> probe_endpoint(EndpointProbe probe,
                                                    boost::asio::any_io_executor executor) {
  ModelProviderConfig config;
  config.base_url = probe.base_url;
  config.api_key = probe.api_key;
  config.model = probe.model;
  config.temperature = 0.2f;
  config.timeout_ms = probe.timeout_ms;
  const std::shared_ptr<OpenAiClient> client = build_model_client(config, executor);
  net::HttpClientRequest request = chat_completions_request(client->config(), petd::probe_body(probe.model));
  request.timeout = std::chrono::milliseconds(probe.timeout_ms);

  const auto started = std::chrono::steady_clock::now();
  auto sending = client->http_client()->send(std::move(request));
  base::Result<net::HttpClientResponse> response = co_await std::move(sending);
  ProbeOutcome outcome;
  if (!response) {
    outcome.failure = "请求模型失败: " + response.error().text();
    co_return outcome;
  }
  std::optional<Json> body;
  if (auto parsed = base::parse_json_text(response->body, base::decode_json_value)) body = std::move(*parsed);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const unsigned status = response->status;
  if (completion_error_message(body) || status < 200 || status > 299) {
    outcome.failure = completion_status_failure(status, body);
    co_return outcome;
  }
  outcome.ok = true;
  outcome.latency_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  co_return outcome;
}

base::Json probe_reply(const ProbeOutcome& outcome) {
  base::Json reply = base::Json::object();
  reply["service"] = kModelService;
  reply["ok"] = outcome.ok;
  if (outcome.ok) {
    reply["latency_ms"] = outcome.latency_ms;
  } else {
    reply["err_kind"] = classify_model_error(outcome.failure);
    reply["message"] = friendly_model_error(outcome.failure);
  }
  return reply;
}

boost::asio::awaitable<AppResult<base::Json>> test_model_endpoint(base::Json config,
                                                                  ProviderServices services) {
  AppResult<EndpointProbe> probe = resolve_endpoint_probe(services, config);
  if (!probe) co_return std::unexpected(std::move(probe.error()));
  auto probing = probe_endpoint(std::move(*probe), services.executor);
  const ProbeOutcome outcome = co_await std::move(probing);
  co_return probe_reply(outcome);
}

}  // namespace agent::app
