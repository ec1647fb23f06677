// The apply_patch tool: a patch envelope of Add, Delete and Update File sections, parsed whole and
// then applied operation by operation with exact, line-bounded hunk matching.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "agent/core/tool.hpp"

namespace agent {

struct PatchHunk {
  std::vector<std::string> old_lines;  // context and removed lines
  std::vector<std::string> new_lines;  // context and added lines
  bool operator==(const PatchHunk&) const = default;
};

struct PatchOp {
  enum class Kind { Add, Delete, Update };
  Kind kind = Kind::Add;
  std::string path;              // as written, trimmed
  std::string content;           // Add
  std::vector<PatchHunk> hunks;  // Update, never empty
  bool operator==(const PatchOp&) const = default;
};

// The operations of a patch text, or the message after "apply_patch: ".
std::expected<std::vector<PatchOp>, std::string> parse_patch(std::string_view text);

class ApplyPatchTool : public Tool {
 public:
  ToolSpec spec() const override;
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
  // The path of every operation of a patch that parses; none otherwise.
  std::vector<std::string> write_paths(const Json& args) const override;
  // A patch missing, of another type, or one that does not parse: refused before any file is touched.
  boost::asio::awaitable<std::optional<ToolOutput>> refusal_before_approval(const Json& args,
                                                                            const ToolContext& ctx) override;
};

ToolOutput apply_patch(const Json& args, const ToolContext& ctx);

}  // namespace agent
