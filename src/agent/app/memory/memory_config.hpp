// The three switches of the memory feature (config/memory.json).
#pragma once

#include <filesystem>

#include "agent/app/core/app_reply.hpp"
#include "base/bytes.hpp"
#include "base/json_error.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

// {"enabled","use","extraction_enabled"}, or the array of the three; each true when absent, never
// null.
struct MemoryConfig {
  bool enabled = true;
  bool use = true;  // with `enabled`: the system prompt carries the memory index
  bool extraction_enabled = true;

  bool operator==(const MemoryConfig&) const = default;

  // The memory is used (index in the prompt, write gate, entry listing) when both are on.
  bool in_use() const { return enabled && use; }
  // The background extraction after turns runs only when all three are on.
  bool extraction_allowed() const { return enabled && use && extraction_enabled; }
};

const base::json::RecordSpec& json_spec(std::type_identity<MemoryConfig>);

// The complete bytes of the file: one value, only space, tab, LF and CR around it.
base::JsonResult<MemoryConfig> decode_memory_config(base::ByteView bytes);

// `<data root>/config/memory.json`.
std::filesystem::path memory_config_file(const std::filesystem::path& data_root);

// Read afresh on every call; never fails. A missing, unreadable or non-UTF-8 file, or one that is
// neither an object of the three booleans nor an array of at most three of them in their order
// (another JSON type, a member twice, trailing text), reads as all three on; absent members are on.
MemoryConfig load_memory_config(const std::filesystem::path& data_root);

// Creates `config` when missing and replaces the file atomically with the compact object
// {"enabled":…,"use":…,"extraction_enabled":…} (no line end). Io with the system's text.
AppResult<void> save_memory_config(const std::filesystem::path& data_root, const MemoryConfig& config);

}  // namespace agent::app
