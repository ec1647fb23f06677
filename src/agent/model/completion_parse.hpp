// Reading a whole chat-completion answer, and the rules both the whole and the streamed path use
// for usage objects and tool calls.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agent/model/chat_model.hpp"

namespace agent {

// prompt_tokens (required, a non-negative integer), completion_tokens (else 0), and
// prompt_tokens_details.cached_tokens or else prompt_cache_hit_tokens when present.
std::optional<ModelUsage> parse_usage(const Json& usage);

// A call gathered from a stream: an empty id is made up (made_up_call_id), empty arguments are "{}".
// Arguments that are not JSON (or nest deeper than the reader allows) drop the call, with a warning line on
// standard error; the failure is the call as it was left out.
std::expected<ToolCall, DroppedToolCall> finalize_tool_call(std::string id, std::string name,
                                                            const std::string& arguments);

// The reply of a decoded 2xx answer, or its failure text: an "error" member (friendly form), or
// "响应缺少 choices[0].message" (as it stands). `hidden` (the API key) is masked in the text.
ModelOutcome parse_completion_response(const Json& body, std::string_view hidden = {});

}  // namespace agent
