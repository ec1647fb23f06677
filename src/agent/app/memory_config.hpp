// The three switches of the memory feature (config/memory.json).
#pragma once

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
};

const base::json::RecordSpec& json_spec(std::type_identity<MemoryConfig>);

// The complete bytes of the file: one value, only space, tab, LF and CR around it.
base::JsonResult<MemoryConfig> decode_memory_config(base::ByteView bytes);

}  // namespace agent::app
