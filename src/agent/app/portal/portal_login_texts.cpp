#include "agent/app/portal/portal_login_texts.hpp"

#include <algorithm>

namespace agent::app {

std::string auth_error_text(const PortalError& error, std::string_view base_url) {
  switch (error.kind) {
    case PortalError::Kind::Transport:
      return "无法连接认证服务（" + std::string(base_url) +
             "），请检查 VPN / 内网连接，或确认 zel 门户服务已启动";
    case PortalError::Kind::Status:
      if (error.status == 429) return "登录请求过于频繁，请几分钟后再试";
      return "认证服务返回错误：HTTP " + std::to_string(error.status);
    case PortalError::Kind::Service:
      return error.message;
    case PortalError::Kind::Decode:
      break;
  }
  return "认证响应解析失败：" + error.message;
}

std::string register_error_text(const PortalError& error, std::string_view base_url) {
  const bool refused =
      (error.kind == PortalError::Kind::Status && (error.status == 401 || error.status == 403)) ||
      (error.kind == PortalError::Kind::Service && (error.code == 401 || error.code == 403));
  if (refused) return "注册未开放：当前环境未启用自助注册，请联系管理员创建账号";
  return auth_error_text(error, base_url);
}

std::optional<std::string> validate_new_password(std::string_view password) {
  const auto any = [&](auto test) { return std::any_of(password.begin(), password.end(), test); };
  if (password.size() < kPasswordMinBytes) return "密码长度不能少于 8 位";
  if (!any([](char c) { return c >= 'A' && c <= 'Z'; })) return "密码必须包含大写字母";
  if (!any([](char c) { return c >= 'a' && c <= 'z'; })) return "密码必须包含小写字母";
  if (!any([](char c) { return c >= '0' && c <= '9'; })) return "密码必须包含数字";
  if (!any([](char c) { return kPasswordSpecials.find(c) != std::string_view::npos; }))
    return "密码必须包含特殊字符";
  return std::nullopt;
}

}  // namespace agent::app
