// The form card tool: its parameter schema and spec, the reader that turns the model's arguments
// into a validated card (fields, values, detail tables and the card's limits), the option texts,
// the result the model reads and the fallback call. The agent core shows the card itself.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/form_records.hpp"
#include "agent/core/reply_channel.hpp"
#include "agent/core/tool.hpp"

namespace agent {

// The keys of one card: field keys and table keys together.
using FormKeySet = std::set<std::string, std::less<>>;

// A new value on each call, always the same text.
Json form_card_schema();
ToolSpec form_card_descriptor();

// The card, or the first rule it breaks.
std::expected<FormSpec, std::string> parse_form_card(const Json& input);

// The fields of one section (`fields` null: none) under the location label `label`.
std::expected<std::vector<FormField>, std::string> parse_form_fields(std::string_view label,
                                                                     const Json* fields, FormKeySet& keys);

// Nothing when `value` suits a field or cell of `type`, else the message.
std::optional<std::string> check_field_value(std::string_view key, std::string_view type,
                                             const std::vector<std::string>& options, const Json& value,
                                             std::size_t max_chars);

// One detail table under the location label `label`, its key defaulting to `default_key`.
std::expected<TableSpec, std::string> parse_detail_table(std::string_view label, const Json& table,
                                                         const std::string& default_key, FormKeySet& keys);

// The options of a select field or column: strings trimmed and cut to 40 characters, any other
// element the empty text; a value that is not an array gives none.
std::vector<std::string> form_option_texts(const Json& options);

// The submitted result object itself; else {"dismissed": true, "note": …} with the reason.
ToolOutput form_card_output(const InteractionOutcome& outcome);

class FormCardTool final : public Tool {
 public:
  ToolSpec spec() const override { return form_card_descriptor(); }
  bool fixed_spec() const override { return true; }
  boost::asio::awaitable<ToolCallResult> call(Json args, const ToolContext& ctx) override;
};

}  // namespace agent
