// Reading one streamed (server-sent events) answer: line framing, the parsing of each chunk into
// the deltas a sink sees, and the reply assembled from what arrived.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/model/chat_model.hpp"
#include "net/sse_lines.hpp"

namespace agent {

// A tool call gathered piece by piece; the position in StreamState::tool_calls is its index. A
// fragment without an index continues the call gathered last, or starts the next one when it
// brings an id other than that call's, or a name while that call is already whole.
struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
  // How `arguments` is nested so far, followed piece by piece, so that telling whether the call is
  // whole never reads all of it again: only an object or array just closed is parsed.
  struct Shape {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool closed = false;  // the outermost value has just closed, and only spaces follow
    bool broken = false;  // more than spaces after it, or a close with nothing open
  } shape = {};
};

struct StreamState {
  std::optional<ModelUsage> usage;  // the last one a chunk carried
  std::string text;
  std::string reasoning;
  std::vector<PartialToolCall> tool_calls;
  bool finished = false;  // a chunk carried a non-empty finish_reason
};

// What one chunk gives the sink: nothing, a content fragment or a reasoning fragment.
struct StreamDelta {
  enum class Kind { None, Content, Reasoning };
  Kind kind = Kind::None;
  std::string text;
};

// Tool-call fragments with a higher index are ignored, so a stream cannot grow the list at will.
inline constexpr std::size_t kMaxToolCallIndex = 255;

// Updates the state from one parsed chunk and answers its delta. When a chunk holds both content
// and reasoning, both are kept but only the content is the delta.
StreamDelta openai_parse_delta(StreamState& state, const Json& chunk);

// The gathered calls in index order: nameless entries dropped, the rest through finalize_tool_call;
// those whose arguments could not be read go to `dropped` when it is given.
std::vector<ToolCall> collect_stream_tool_calls(std::vector<PartialToolCall> calls,
                                                std::vector<DroppedToolCall>* dropped = nullptr);

ModelReply stream_reply_from_state(StreamState state);

// One attempt's reading of the body: network chunks in, deltas out to the sink (when given) at
// once, line by line.
class StreamReader {
 public:
  // Bytes after the last line feed are held up to this bound.
  static constexpr std::size_t kMaxLineBytes = net::kMaxSseLineBytes;

  enum class Outcome {
    More,        // go on reading
    Done,        // "[DONE]" arrived: the rest is not read
    LineTooLong  // a line passed the bound without a line feed
  };

  explicit StreamReader(StreamSink* sink, std::size_t max_line_bytes = kMaxLineBytes)
      : sink_(sink), max_line_bytes_(max_line_bytes) {}

  Outcome feed(std::string_view chunk);

  const StreamState& state() const { return state_; }
  StreamState take_state() { return std::move(state_); }

 private:
  void payload(std::string_view text);

  StreamSink* sink_;
  std::size_t max_line_bytes_;
  net::SseLines lines_;
  StreamState state_;
};

}  // namespace agent
