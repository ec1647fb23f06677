// Sorting a model call's failure text into a kind by its keywords, and the friendly messages
// that tell the user what to check. Pure functions of the text.
#pragma once

#include <string>
#include <string_view>

namespace agent {

// Where the refused-key hint sends the user: the model settings, where a provider's key is typed.
// A model whose key was set elsewhere names its own place in its place.
inline constexpr std::string_view kModelKeyPlace = "请到 设置 → 模型与供应商 检查 API Key";

// One of "context_overflow", "auth", "model_not_found", "rate_limit", "server", "timeout",
// "network", "unknown".
std::string_view classify_model_error(std::string_view text);

// The kind's long hint, then "（原文：", the trimmed text (cut to 200 characters and "…"), "）";
// for an unknown kind the trimmed text alone.
std::string friendly_model_error_with_raw(std::string_view text);

// The kind's short hint alone; for an unknown kind the trimmed text, cut to 80 characters and "…".
std::string friendly_model_error(std::string_view text);

bool is_context_overflow(std::string_view text);

// How the chat client finishes each failure text: a cancelled turn's marker passes unchanged,
// anything else becomes its long friendly message.
std::string model_error_text(std::string_view text);

// `text` with every occurrence of `secret` (when not empty) replaced by "***".
std::string hide_secret(std::string_view text, std::string_view secret);

}  // namespace agent
