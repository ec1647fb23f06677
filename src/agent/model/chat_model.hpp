// The agent core's one way to a language model: the ChatModel interface, the records that cross
// it, and the receiver of a streamed answer.
//
// Every operation returns a coroutine that does nothing until it is first awaited and that keeps
// references to the model, the request and the sink: the caller keeps them alive until it ends.
// Dropping the coroutine abandons the call. A call ends with a reply or one line of failure text
// for the user; a text beginning with TURN_CANCELLED_MARKER reports a cancelled turn and is passed
// on unchanged by every layer.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.hpp"
#include "agent/core/render.hpp"

namespace agent {

inline constexpr std::string_view TURN_CANCELLED_MARKER = "__turn_cancelled__";

// What a successful model call returns.
// A tool call the reply asked for that was left out: its arguments could not be read.
struct DroppedToolCall {
  std::string name;
  std::string cause;  // why, as the user reads it

  bool operator==(const DroppedToolCall&) const = default;
};

struct ModelReply {
  std::optional<ModelUsage> usage;
  std::vector<ToolCall> tool_calls;  // in the model's order
  std::optional<std::string> text;
  std::optional<std::string> reasoning;
  // The calls left out, in the model's order, so that the turn can say so instead of ending as if
  // the model had asked for nothing.
  std::vector<DroppedToolCall> dropped_calls = {};

  bool operator==(const ModelReply&) const = default;
};
using ModelResponse = ModelReply;

// A reply, or the failure text.
using ModelOutcome = std::expected<ModelReply, std::string>;

// The receiver of a streamed call; called from the calling task only, one call at a time.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  virtual void text_delta(std::string_view text) = 0;
  virtual void text_reset() = 0;  // the text reported so far in this call is void
  virtual void reasoning_delta(std::string_view text) = 0;
  virtual void reasoning_reset() = 0;
  virtual void stream_retry(std::uint64_t attempt, std::uint64_t max) = 0;  // attempt about to start
  virtual bool is_cancelled() = 0;
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  virtual boost::asio::awaitable<ModelOutcome> complete(const ModelRequest& request) = 0;
  // `limit` goes out as the request's "max_tokens".
  virtual boost::asio::awaitable<ModelOutcome> complete_with_max_tokens(const ModelRequest& request,
                                                                        std::uint64_t limit) = 0;
  virtual boost::asio::awaitable<ModelOutcome> stream(const ModelRequest& request, StreamSink& sink) = 0;
};

// The settings of one OpenAI-compatible endpoint. `thought_level` and `extra_body` live only in
// memory: readers of stored configurations leave them at their defaults.
struct ModelProviderConfig {
  std::string base_url;  // "/chat/completions" is appended
  std::string api_key;   // a bearer token when not empty
  std::string model;
  std::string thought_level;
  Json extra_body;  // members added to every request body when an object
  std::uint64_t timeout_ms = 60000;
  float temperature = 0.2f;

  bool operator==(const ModelProviderConfig&) const = default;
};

}  // namespace agent
