#include "agent/app/approvals/policy_setting.hpp"

#include <nlohmann/json.hpp>

namespace agent::app {

std::expected<ApprovalPolicy, std::string> parse_policy_setting(std::string_view setting,
                                                                std::string_view value) {
  auto policy = decode_approval_policy_value(base::Json(std::string(value)));
  if (policy) return *policy;
  const std::string_view accepted =
      setting == "approval" ? "never|on-request|unless-trusted|auto|full" : "unknown";
  return std::unexpected(std::string(setting) + " 无效（合法值：" + std::string(accepted) + "）：" +
                         policy.error().display());
}

}  // namespace agent::app
