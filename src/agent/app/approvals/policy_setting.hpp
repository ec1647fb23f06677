// The approval policy as the workbench sets it: one of the policy's five words, or the error text
// that the request answers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agent/core/policy_enums.hpp"

namespace agent::app {

// `value` must be exactly "never", "on-request", "unless-trusted", "auto" or "full". Otherwise:
// `setting` + " 无效（合法值：" + the accepted words + "）：" + the reader's text, where the accepted
// words are "never|on-request|unless-trusted|auto|full" for the setting "approval" and "unknown" for
// any other.
std::expected<ApprovalPolicy, std::string> parse_policy_setting(std::string_view setting,
                                                                std::string_view value);

}  // namespace agent::app
