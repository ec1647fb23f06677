// Keys of the local stores: user and conversation keys, catalogue record ids, and the Unicode
// white-space trim they share with the blob cache and the file-name helpers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

namespace app::local_store {

// Short error codes of the local stores, answered to the page as they stand.
inline constexpr const char* kBadUser = "bad_user";
inline constexpr const char* kBadConv = "bad_conv";
inline constexpr const char* kBadKind = "bad_kind";
inline constexpr const char* kBadJson = "bad_json";
inline constexpr const char* kTooLarge = "too_large";

// `text` without the Unicode white space (White_Space property) at both ends.
using base::trim_unicode_space;

// Trimmed, ASCII letters lowered, 1 to 128 hexadecimal digits; nothing otherwise.
std::optional<std::string> normalize_user_key(std::string_view user);
std::optional<std::string> normalize_conv_key(std::string_view conv);

// A catalogue or node-service item's id: trimmed, 1 to 128 of ASCII letters, digits, "-", "_",
// ":" and "."; lowered when every character is a hexadecimal digit.
std::optional<std::string> normalize_record_id(std::string_view id);

// True when `text` is exactly 64 hexadecimal digits (either case).
bool is_hex64(std::string_view text);

// ASCII letters A to Z lowered; other bytes unchanged.
std::string ascii_lower(std::string_view text);

}  // namespace app::local_store
