// The fence around the hidden extraction agent: its conversation text may carry outside content
// and nobody watches its calls, so every path argument of its file tools must lie inside the
// project's memory directory, and anything else is refused at once, before any approval.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include "agent/core/guards.hpp"
#include "agent/core/tool_registry.hpp"

namespace agent::app {

// The tools the extraction agent is offered, by name.
inline constexpr std::array<std::string_view, 6> kExtractionToolNames = {"fs_read",  "grep",    "glob",
                                                                         "fs_write", "fs_edit", "fs_remove"};

// Refuses (deny, never need-approval) a call whose "path" argument, path parameter or write path
// does not resolve (relative to the memory directory, links followed as far as they exist) to the
// memory directory or below it. A call without a path argument works in the directory itself.
std::shared_ptr<Guard> memory_dir_guard(const std::filesystem::path& memory_dir);

// A new registry holding the tools of `from` that kExtractionToolNames names (the missing ones are
// left out).
ToolRegistry extraction_tools(const ToolRegistry& from);

}  // namespace agent::app
