#include "agent/app/connectors/connector_config_check.hpp"

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"

namespace agent::app {

std::expected<ConnectorSpec, std::string> check_connector_config(const base::Json& config) {
  if (!config.is_object()) return std::unexpected(std::string("配置必须是对象"));
  base::Json object = config;
  const auto type = object.find("type");
  if (type != object.end() && type->is_string()) {
    const auto& word = type->get_ref<const std::string&>();
    if (word == "sse") {
      return std::unexpected(std::string(
          "type 填 sse 已不再支持——请把 type 改为 http 或 streamable-http，地址使用服务器的 /mcp 端点"));
    }
    if (word == "streamable-http") object["type"] = "http";
  } else if (type == object.end()) {
    if (object.contains("url")) {
      object["type"] = "http";
    } else if (object.contains("command")) {
      object["type"] = "stdio";
    } else {
      return std::unexpected(std::string("缺 type/url/command，无法判定传输方式"));
    }
  }

  ConnectorSpec spec;
  const auto approval = object.find("approval");
  std::string mode = approval != object.end() && approval->is_string() ? approval->get<std::string>()
                                                                       : std::string("on_request");
  for (char& c : mode) {
    if (c == '_') c = '-';
  }
  if (mode != "on-request" && mode != "always" && mode != "never") {
    return std::unexpected("approval 非法：" + mode);
  }
  spec.approval = std::move(mode);

  const auto oauth = object.find("oauth");
  if (oauth != object.end() && oauth->is_boolean() && oauth->get<bool>()) spec.oauth = mcp::OAuthCfg{};

  const auto inputs = object.find("auth_inputs");
  if (inputs != object.end() && inputs->is_array()) {
    for (const auto& item : *inputs) spec.auth_inputs.push_back(item);
  }

  const auto authorize = object.find("authorize_url");
  if (authorize != object.end()) {
    if (authorize->is_string()) spec.authorize_url = authorize->get<std::string>();
  } else {
    const auto login = object.find("login_url");
    if (login != object.end() && login->is_string()) spec.authorize_url = login->get<std::string>();
  }
  const auto description = object.find("description");
  if (description != object.end() && description->is_string()) {
    spec.description = description->get<std::string>();
  }

  auto transport = base::json::decode_value<mcp::Transport>(object);
  if (!transport) return std::unexpected(transport.error().display());
  spec.transport = std::move(*transport);
  return spec;
}

}  // namespace agent::app
