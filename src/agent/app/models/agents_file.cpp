/*
 * Reads and writes the agents file through record specs that serve decoding and encoding alike, so
 * changing a key name here also changes which existing files are understood.
 */
#include "agent/app/models/agents_file.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

// Built on the first call and shared by later ones; initialising a local static is thread-safe in
// C++.
const json::RecordSpec& json_spec(std::type_identity<BuiltinOverride>) {
  static const json::RecordSpec spec = json::record<BuiltinOverride>(
      "BuiltinOverride", {
                             json::field("model", &BuiltinOverride::model),
                             json::field("enabled", &BuiltinOverride::enabled).defaulted(),
                         });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<AgentsFile>) {
  static const json::RecordSpec spec = json::record<AgentsFile>(
      "AgentsFile", {
                        json::field("custom", &AgentsFile::custom).defaulted(),
                        json::field("builtin_overrides", &AgentsFile::builtin_overrides).defaulted(),
                        json::field("plugin_overrides", &AgentsFile::plugin_overrides).defaulted(),
                    });
  return spec;
}

base::JsonResult<AgentsFile> decode_agents_file(base::ByteView bytes) {
  return json::parse_bytes<AgentsFile>(bytes);
}

// Encodes the records alone, so whitespace and layout from a hand-edited file are not preserved.
std::string write_agents_file(const AgentsFile& file) { return json::encode(file, base::JsonLayout::Pretty); }

}  // namespace agent::app
