/*
 * Maps the memory switches to and from JSON through one record spec, built on first use and then
 * shared; each field is marked defaulted, so a file of {"use":false} turns off that switch and
 * leaves the other two true.
 */
#include "agent/app/memory_config.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<MemoryConfig>) {
  static const json::RecordSpec spec = json::record<MemoryConfig>(
      "MemoryConfig", {
                          json::field("enabled", &MemoryConfig::enabled).defaulted(),
                          json::field("use", &MemoryConfig::use).defaulted(),
                          json::field("extraction_enabled", &MemoryConfig::extraction_enabled).defaulted(),
                      });
  return spec;
}

base::JsonResult<MemoryConfig> decode_memory_config(base::ByteView bytes) {
  return json::parse_bytes<MemoryConfig>(bytes);
}

}  // namespace agent::app
