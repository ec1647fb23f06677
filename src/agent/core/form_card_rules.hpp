// The small readers and rules that the form card's field and table readers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/core/records.hpp"

namespace agent::form_card_rules {

inline constexpr std::size_t kMaxKeyChars = 32;
inline constexpr std::size_t kLabelChars = 24;
inline constexpr std::size_t kOptionChars = 40;
inline constexpr std::size_t kMaxOptions = 32;

// The member of an object; absent when missing, null, or the value is not an object.
const Json* member(const Json& value, std::string_view key);
const std::string* string_member(const Json& value, std::string_view key);
// A string member trimmed and cut to `max_chars`; the empty text when it is not a string.
std::string trimmed_member(const Json& value, std::string_view key, std::size_t max_chars);
// A non-negative integer member.
std::optional<std::uint64_t> count_member(const Json& value, std::string_view key);
// A boolean member; false when it is not one.
bool flag_member(const Json& value, std::string_view key);

// 1 to 32 of a-z, 0-9 and "_", neither first nor last "_".
bool is_snake_key(std::string_view key);

// The value as compact JSON text.
std::string json_text(const Json& value);
std::string join(const std::vector<std::string>& items, std::string_view separator);
std::string n(std::size_t value);

}  // namespace agent::form_card_rules
