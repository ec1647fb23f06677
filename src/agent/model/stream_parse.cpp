/*
 * Turns the bytes of a streamed answer into deltas for a sink and, at the end, into one reply.
 * StreamReader::feed cuts the bytes into lines, payload parses each line, and openai_parse_delta
 * folds the chunk into the shared StreamState and returns the piece to show. Tool calls are
 * gathered in that state fragment by fragment and are finalized when stream_reply_from_state
 * consumes it. Text, reasoning and arguments are appended, so chunks must be fed once and in
 * order.
 */
#include "agent/model/stream_parse.hpp"

#include "agent/core/text_measure.hpp"
#include "agent/model/completion_parse.hpp"
#include "base/json_reader.hpp"

namespace agent {

namespace stream_parse_detail {

// The pointer leads into the object and lasts as long as that value stays alive and unchanged. A
// non-object gives nullptr, so lookups can be chained on input of the wrong shape.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// An empty string counts as absent, so a later fragment with "id":"" neither erases the id already
// gathered nor looks like a new call.
const std::string* nonempty_string(const Json& object, const char* name) {
  const Json* value = member(object, name);
  if (value == nullptr || !value->is_string()) return nullptr;
  const auto& text = value->get_ref<const std::string&>();
  return text.empty() ? nullptr : &text;
}

// Follows the nesting of the arguments' next piece.
void follow_shape(PartialToolCall::Shape& shape, std::string_view piece) {
  // The flags outlive the piece, since it may end inside a string or right after a backslash. With
  // {"a":"} and then "} the first brace is string text and leaves the depth at 1; the second
  // closes the value.
  for (const char c : piece) {
    if (shape.broken) return;
    if (shape.in_string) {
      if (shape.escaped) {
        shape.escaped = false;
      } else if (c == '\\') {
        shape.escaped = true;
      } else if (c == '"') {
        shape.in_string = false;
      }
      continue;
    }
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (shape.closed) {
      shape.broken = !space;
      continue;
    }
    if (c == '"') {
      shape.in_string = true;
    } else if (c == '{' || c == '[') {
      // Braces and brackets share one counter, so {"a":1] also counts as closed; the parse in
      // whole_call turns it down.
      ++shape.depth;
    } else if (c == '}' || c == ']') {
      if (shape.depth == 0) {
        shape.broken = true;
      } else if (--shape.depth == 0) {
        shape.closed = true;
      }
    }
  }
}

// Whether a call gathered so far is whole: named, and its arguments one complete JSON object or
// array (parsed only once its outermost value has closed).
bool whole_call(const PartialToolCall& call) {
  if (call.name.empty() || !call.shape.closed || call.shape.broken) return false;
  return base::parse_json_text(call.arguments, base::decode_json_value).has_value();
}

// The entry a fragment without "index" belongs to: the call gathered last, unless the fragment
// brings an id other than that call's, or brings a name while that call is already whole (a
// repeated id or none), which starts the next call: servers that send each call whole, without an
// index, send one fragment per call, and their ids may repeat or be left out.
std::optional<std::size_t> unindexed_entry(const StreamState& state, const std::string* id, bool named) {
  if (state.tool_calls.empty()) return 0;
  const std::size_t last = state.tool_calls.size() - 1;
  // An id that arrives while the last call has none is not a different id: an unfinished call
  // takes it over instead of being split in two.
  const std::string& last_id = state.tool_calls[last].id;
  const bool other_id = id != nullptr && !last_id.empty() && *id != last_id;
  // Two fragments that both bring a name and the arguments {} but no id become two calls: the
  // first is whole when the second name arrives. A name that comes while the arguments are still
  // open stays with the same call.
  if (!other_id && !(named && whole_call(state.tool_calls[last]))) return last;
  if (last + 1 > kMaxToolCallIndex) return std::nullopt;
  return last + 1;
}

void merge_tool_call(StreamState& state, const Json& fragment) {
  const auto* id = nonempty_string(fragment, "id");
  const Json* function = member(fragment, "function");
  const bool named = function != nullptr && nonempty_string(*function, "name") != nullptr;
  std::optional<std::size_t> index;
  if (const Json* i = member(fragment, "index"); i != nullptr && i->is_number_unsigned()) {
    const auto value = i->get<std::uint64_t>();
    // The bound is tested on the 64-bit value, before the cast and before the resize below, so a
    // huge index costs no memory.
    if (value > kMaxToolCallIndex) return;
    index = static_cast<std::size_t>(value);
  } else {
    index = unindexed_entry(state, id, named);
    if (!index) return;
  }
  // Indexes may arrive with gaps: index 3 on an empty list creates entries 0 to 2 as well, and
  // those still nameless at the end are passed over by collect_stream_tool_calls.
  if (state.tool_calls.size() < *index + 1) state.tool_calls.resize(*index + 1);
  auto& call = state.tool_calls[*index];
  if (id != nullptr) call.id = *id;
  if (function != nullptr && function->is_object()) {
    if (const auto* name = nonempty_string(*function, "name")) call.name = *name;
    if (const Json* args = member(*function, "arguments"); args != nullptr && args->is_string()) {
      const auto& piece = args->get_ref<const std::string&>();
      // Ids and names replace, arguments append. The shape must see the same pieces in the same
      // order as the text, or whole_call would judge by the wrong nesting.
      call.arguments += piece;
      follow_shape(call.shape, piece);
    }
  }
}

}  // namespace stream_parse_detail

StreamDelta openai_parse_delta(StreamState& state, const Json& chunk) {
  namespace d = stream_parse_detail;
  // Usage is read before the choices are looked at, because a chunk may carry it with an empty
  // choices array and would return early below.
  if (const Json* usage = d::member(chunk, "usage")) {
    if (auto parsed = parse_usage(*usage)) state.usage = *parsed;
  }
  const Json* choices = d::member(chunk, "choices");
  if (choices == nullptr || !choices->is_array() || choices->empty()) return {};
  const Json& choice = (*choices)[0];
  // Noted before the delta is examined, so a closing chunk without a delta still marks the stream
  // as finished.
  if (d::nonempty_string(choice, "finish_reason") != nullptr) state.finished = true;
  const Json* delta = d::member(choice, "delta");
  if (delta == nullptr || !delta->is_object()) return {};
  if (const Json* calls = d::member(*delta, "tool_calls"); calls != nullptr && calls->is_array()) {
    for (const auto& fragment : *calls) d::merge_tool_call(state, fragment);
  }
  const std::string* reasoning = d::nonempty_string(*delta, "reasoning_content");
  if (reasoning != nullptr) state.reasoning += *reasoning;
  if (const std::string* content = d::nonempty_string(*delta, "content")) {
    state.text += *content;
    return {StreamDelta::Kind::Content, *content};
  }
  if (reasoning != nullptr) return {StreamDelta::Kind::Reasoning, *reasoning};
  return {};
}

std::vector<ToolCall> collect_stream_tool_calls(std::vector<PartialToolCall> calls,
                                                std::vector<DroppedToolCall>* dropped) {
  std::vector<ToolCall> out;
  for (auto& call : calls) {
    if (call.name.empty()) continue;
    auto done = finalize_tool_call(std::move(call.id), std::move(call.name), call.arguments);
    if (done) {
      out.push_back(std::move(*done));
    } else if (dropped != nullptr) {
      dropped->push_back(std::move(done.error()));
    }
  }
  return out;
}

ModelReply stream_reply_from_state(StreamState state) {
  ModelReply reply;
  // Empty text or reasoning is not assigned, which leaves the reply's member as it was
  // constructed.
  if (!state.text.empty()) reply.text = std::move(state.text);
  if (!state.reasoning.empty()) reply.reasoning = std::move(state.reasoning);
  reply.tool_calls = collect_stream_tool_calls(std::move(state.tool_calls), &reply.dropped_calls);
  reply.usage = state.usage;
  return reply;
}

StreamReader::Outcome StreamReader::feed(std::string_view chunk) {
  bool done = false;
  lines_.feed(chunk, [&](std::string_view text) {
    if (text == "[DONE]") {
      done = true;
      return false;
    }
    payload(text);
    return true;
  });
  // The end marker is tested first, so bytes left pending behind it cannot turn a finished answer
  // into LineTooLong.
  if (done) return Outcome::Done;
  if (lines_.pending() > max_line_bytes_) return Outcome::LineTooLong;
  return Outcome::More;
}

void StreamReader::payload(std::string_view text) {
  auto chunk = base::parse_json_text(text, base::decode_json_value);
  if (!chunk) return;  // not JSON: skipped
  const StreamDelta delta = openai_parse_delta(state_, *chunk);
  // Without a sink the state has still been updated, so the reply can be assembled all the same.
  if (sink_ == nullptr) return;
  if (delta.kind == StreamDelta::Kind::Content) sink_->text_delta(delta.text);
  if (delta.kind == StreamDelta::Kind::Reasoning) sink_->reasoning_delta(delta.text);
}

}  // namespace agent
