// The project memory in the system prompt: the protocol section that tells the model how the memory
// is kept, and the project's MEMORY.md prepared for the prompt (front matter and comments dropped,
// cut to 200 lines and 25 000 characters with a warning).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace agent::app {

inline constexpr std::size_t kMemoryIndexMaxLines = 200;
inline constexpr std::size_t kMemoryIndexMaxChars = 25000;

// The index text for the prompt, or nothing when nothing is left: a byte-order mark, a front
// matter block and HTML comments (an unclosed "<!--" drops the rest) are removed and the text
// trimmed; past 200 lines or 25 000 characters it is cut and a warning naming the reason follows.
std::optional<std::string> memory_index_for_prompt(std::string_view text);

// The protocol section for the memory directory shown as `dir`: begins with two LFs, ends with one.
std::string memory_prompt_section(std::string_view dir);

// The memory part of a system prompt: empty without a data root, while the memory is not in use
// or without a workspace; else the protocol section for the workspace's memory directory, then
// "\n当前记忆索引（MEMORY.md）：\n\n", the prepared index and "\n" when there is one.
std::string workspace_memory_prompt(const std::optional<std::filesystem::path>& data_root,
                                    const std::optional<std::string>& workspace_id);

}  // namespace agent::app
