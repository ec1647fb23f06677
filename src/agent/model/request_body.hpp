// The chat-completion request: its JSON body, URL and headers, built anew for every call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/core/render.hpp"
#include "agent/model/chat_model.hpp"

namespace agent {

// One {"type":"function","function":{name, description, parameters}} per descriptor, in order.
Json encode_tool_specs(const std::vector<ToolSpec>& specs);

// One {"id","type":"function","function":{name, arguments}} per call, in order; the arguments are
// the input's compact JSON text.
Json encode_tool_calls(const std::vector<ToolCall>& calls);

// model, messages, temperature, max_tokens (with a cap), tools and tool_choice (with tools), then
// the members of an `extra_body` object (a name already present keeps its place; model, messages,
// tools, tool_choice and max_tokens are never taken from it).
Json openai_build_request(const ModelProviderConfig& config, const ModelRequest& request,
                          std::optional<std::uint64_t> max_tokens);

// `base_url` exactly as configured, then "/chat/completions".
std::string chat_completions_url(const ModelProviderConfig& config);

}  // namespace agent
