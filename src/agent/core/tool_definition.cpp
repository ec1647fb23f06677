/*
 * Builds tool descriptors, schema fragments and fixed-form results as plain values; the
 * tool_spec_with_* functions take a descriptor by value and hand it back changed, so they chain
 * from tool_spec_new.
 */
#include "agent/core/tool_definition.hpp"

namespace agent {

ToolSpec tool_spec_new(std::string name, std::string description) {
  ToolSpec spec;
  spec.name = std::move(name);
  spec.description = std::move(description);
  spec.parameters = Json::object();
  spec.parameters["type"] = "object";
  return spec;
}

ToolSpec tool_spec_with_params(ToolSpec spec, Json schema) {
  // Replaces the whole schema, including the {"type":"object"} that tool_spec_new put there, so
  // the new schema has to name its own type.
  spec.parameters = std::move(schema);
  return spec;
}

ToolSpec tool_spec_with_traits(ToolSpec spec, ToolTraits traits) {
  spec.traits = std::move(traits);
  return spec;
}

Json schema_type(std::string_view type) {
  Json out = Json::object();
  out["type"] = type;
  return out;
}

Json schema_property(std::string_view type, std::string_view description) {
  Json out = schema_type(type);
  out["description"] = description;
  return out;
}

Json schema_array(Json items, std::string_view description) {
  Json out = schema_type("array");
  out["items"] = std::move(items);
  out["description"] = description;
  return out;
}

ToolOutput json_error(std::string message) {
  ToolOutput out;
  out.value = Json::object();
  out.value["error"] = std::move(message);
  out.ok = false;
  return out;
}

ToolOutput question_dismissed_outcome(std::string note) {
  ToolOutput out;
  out.value = Json::object();
  out.value["answers"] = Json::object();
  // ok keeps its default of true: a dismissed question counts as an ordinary result, unlike
  // json_error.
  out.value["dismissed"] = true;
  out.value["note"] = std::move(note);
  return out;
}

ToolCall tool_call_new(std::string id, std::string name, Json input) {
  return ToolCall{std::move(id), std::move(name), std::move(input)};
}

}  // namespace agent
