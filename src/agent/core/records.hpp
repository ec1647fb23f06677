// The small value records that session events carry: tool calls, attachments, usage counts,
// questions with their options, and the tool selection of agent profiles.
//
// Records own JSON values (a call's arguments, a tool's output), so this header includes the whole
// JSON type; the agent libraries precompile it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"

namespace agent {

using base::Json;

// One tool invocation that the model asked for.
struct ToolCall {
  std::string id;
  std::string name;
  Json input;  // the arguments; null when absent on reading

  bool operator==(const ToolCall&) const = default;
};

// A file other than an image attached to a user message.
struct FileRef {
  std::string name;
  std::string path;  // relative to the agent's data folder, "attachments/..."
  std::uint64_t bytes = 0;
  std::string kind;  // "text", "pdf", "office", "ofd" or "binary"

  bool operator==(const FileRef&) const = default;
};

// An image attached to a user message.
struct ImageRef {
  std::string path;
  std::string mime;
  std::uint64_t bytes = 0;
  std::optional<std::string> sent_as;  // "image_url" or "omitted"

  bool operator==(const ImageRef&) const = default;
};

// Token counts that a provider reported for one model call.
struct ModelUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::optional<std::uint64_t> cached_input;

  bool operator==(const ModelUsage&) const = default;
};

struct AskOption {
  std::string label;
  std::string description;

  bool operator==(const AskOption&) const = default;
};

struct AskQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<AskOption> options;
  bool multiple = false;
  std::string from;  // the chain of sub-agents that escalated it, joined by "/"

  bool operator==(const AskQuestion&) const = default;
};

// Which of an agent's tools a profile may use: {"mode":"all"}, or "allow"/"deny" with `names`.
namespace tool_selection {
struct All {
  bool operator==(const All&) const = default;
};
struct Allow {
  std::vector<std::string> names;
  bool operator==(const Allow&) const = default;
};
struct Deny {
  std::vector<std::string> names;
  bool operator==(const Deny&) const = default;
};
}  // namespace tool_selection

struct ToolSelection : std::variant<tool_selection::All, tool_selection::Allow, tool_selection::Deny> {
  using All = tool_selection::All;
  using Allow = tool_selection::Allow;
  using Deny = tool_selection::Deny;
  using variant::variant;
};

const base::json::RecordSpec& json_spec(std::type_identity<ToolCall>);
const base::json::RecordSpec& json_spec(std::type_identity<FileRef>);
const base::json::RecordSpec& json_spec(std::type_identity<ImageRef>);
const base::json::RecordSpec& json_spec(std::type_identity<ModelUsage>);
const base::json::RecordSpec& json_spec(std::type_identity<AskOption>);
const base::json::RecordSpec& json_spec(std::type_identity<AskQuestion>);
const base::json::TaggedEnumSpec& json_spec(std::type_identity<ToolSelection>);

// The call as a JSON value: {"id","name","input"}, the same bytes as its text once written.
Json tool_call_value(const ToolCall& call);

// Which field of AskQuestion a key of its object form names: 0 to 5 in declaration order (id, header,
// question, options, multiple, from), compared byte for byte; 6 for a key the reader skips.
int ask_question_field_id(std::string_view key);

}  // namespace agent
