// The codecs of the conversation records: objects, or the array of their fields in declaration order
// (not the usage counts), unknown keys skipped, a repeated key refused, null only where a field is
// optional.
#include "agent/core/records.hpp"

#include "base/json_enum.hpp"

namespace agent {

namespace json = base::json;

// Each record type is described by one table of key names paired with pointers to members, and a
// json_spec overload hands that table out. The std::type_identity argument carries no data and
// only selects the overload. A table is built on the first call, once even when threads race for
// it, and the same object is returned by reference afterwards. Field order is part of the format,
// and ask_question_field_id also exposes it as numbers, so moving a line in a table changes
// behaviour.
const json::RecordSpec& json_spec(std::type_identity<ToolCall>) {
  static const json::RecordSpec spec =
      json::record<ToolCall>("ToolCall", {
                                             json::field("id", &ToolCall::id),
                                             json::field("name", &ToolCall::name),
                                             json::field("input", &ToolCall::input).defaulted(),
                                         });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<FileRef>) {
  static const json::RecordSpec spec =
      json::record<FileRef>("FileRef", {
                                           json::field("name", &FileRef::name),
                                           json::field("path", &FileRef::path),
                                           json::field("bytes", &FileRef::bytes),
                                           json::field("kind", &FileRef::kind),
                                       });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ImageRef>) {
  // `sent_as` may be null because its member is a std::optional; the other three fields have plain
  // types.
  static const json::RecordSpec spec =
      json::record<ImageRef>("ImageRef", {
                                             json::field("path", &ImageRef::path),
                                             json::field("mime", &ImageRef::mime),
                                             json::field("bytes", &ImageRef::bytes),
                                             json::field("sent_as", &ImageRef::sent_as),
                                         });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<ModelUsage>) {
  // Without an array form the counts are matched by key alone. `cached_input` is optional, so a
  // count that was not reported stays distinct from a reported zero.
  static const json::RecordSpec spec =
      json::record<ModelUsage>("ModelUsage",
                               {
                                   json::field("input", &ModelUsage::input),
                                   json::field("output", &ModelUsage::output),
                                   json::field("cached_input", &ModelUsage::cached_input),
                               })
          .no_array_form();
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<AskOption>) {
  // An option given with just a label reads with an empty description.
  static const json::RecordSpec spec = json::record<AskOption>(
      "AskOption", {
                       json::field("label", &AskOption::label),
                       json::field("description", &AskOption::description).defaulted(),
                   });
  return spec;
}

const json::RecordSpec& json_spec(std::type_identity<AskQuestion>) {
  // The positions here are the numbers ask_question_field_id returns: `id` is 0, `from` is 5. A
  // field inserted in the middle shifts those after it.
  static const json::RecordSpec spec = json::record<AskQuestion>(
      "AskQuestion", {
                         json::field("id", &AskQuestion::id).defaulted(),
                         json::field("header", &AskQuestion::header).defaulted(),
                         json::field("question", &AskQuestion::question),
                         json::field("options", &AskQuestion::options),
                         json::field("multiple", &AskQuestion::multiple).defaulted(),
                         json::field("from", &AskQuestion::from).defaulted(),
                     });
  return spec;
}

Json tool_call_value(const ToolCall& call) { return json::to_value(call); }

int ask_question_field_id(std::string_view key) {
  const int index = json_spec(std::type_identity<AskQuestion>{}).find(key);
  // `find` gives a negative index for an unknown key. "options" yields 3, while "Options" matches
  // nothing and yields 6. That 6 is one past the last index, so a seventh field would collide with
  // it.
  return index < 0 ? 6 : index;
}

const json::TaggedEnumSpec& json_spec(std::type_identity<ToolSelection>) {
  // Allow and Deny have the same shape, so `mode` alone tells them apart:
  // {"mode":"deny","names":["x"]} becomes a Deny holding "x".
  static const json::TaggedEnumSpec spec = json::tagged_enum<ToolSelection>(
      "ToolSelection", "mode", json::unit_variant<ToolSelection::All>("all"),
      json::struct_variant<ToolSelection::Allow>("allow", "Allow",
                                                 {json::field("names", &ToolSelection::Allow::names)}),
      json::struct_variant<ToolSelection::Deny>("deny", "Deny",
                                                {json::field("names", &ToolSelection::Deny::names)}));
  return spec;
}

}  // namespace agent
