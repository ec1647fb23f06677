// Reading stored message bodies (compact JSON text) without building a JSON value: the text a
// search looks at, and the gram id a delivery mark matches on. Both are registered as SQL
// functions on every chat database connection.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace app::local_store {

class Database;

// True when the text of the message holds `needle` (ASCII letters compared without case, "_"
// and "%" literal). The text of a message is the string values of its members named "body",
// "text", "name", "address" and "note", at any depth (a caption inside "media" counts), or the
// message itself when it is a bare JSON string. Member names and other values never match.
// `needle_lower` has its ASCII letters lowered already. Text that is no valid JSON never matches.
bool message_text_contains(std::string_view body, std::string_view needle_lower);

// The decimal text of the top-level "gramId" member: a string member's content or an integer
// member's digits, exactly as stored (no rounding for ids of 2^53 and above). Nothing when absent.
std::optional<std::string> message_gram_id_text(std::string_view body);

// Registers msg_text_has(body, needle_lower) and msg_gram_id(body) on a connection.
base::Status define_message_functions(Database& db);

}  // namespace app::local_store
