// How an attachment is named and classified: the content name of its bytes, the image type its
// bytes show, the extension, storage category and read mode of a file name, and the name shown to
// the user. Pure functions; nothing here touches the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"

namespace agent::app {

// Length of the content name: the first characters of the hexadecimal SHA-256 of the bytes.
inline constexpr std::size_t kContentNameLength = 16;

// The lower-case hexadecimal SHA-256 of the bytes (64 characters).
std::string sha256_hex(base::ByteView bytes);

// The first 16 characters of sha256_hex: the stem of every stored attachment.
std::string content_name(base::ByteView bytes);
// The same of the bytes' digest, taken as they came (an upload hashed as it arrives).
std::string content_name_of_digest(base::ByteView sha256_digest);

// "image/png", "image/jpeg", "image/webp" or "image/gif" by the leading bytes; nothing otherwise.
std::optional<std::string> sniff_image_mime(base::ByteView bytes);

// The stored extension of a sniffed image type: "png", "jpg", "webp" or "gif" ("bin" for others).
std::string_view image_extension(std::string_view mime);

// The text after the last '.', or the whole name when it has none; ASCII letters lower-cased.
std::string file_extension_lower(std::string_view name);

// The extension that staged and stored files of this name get: "md", "docx", "pptx", "xlsx",
// "json", "yaml", "pdf", "txt", "csv", "log", "xml", "zip", or "bin" for everything else.
std::string attachment_category(std::string_view name);

// How the text of a file of this name is read: "text", "pdf", "ofd", "office" or "binary".
std::string attachment_read_mode(std::string_view name);

// The last component after a '/' or '\', without control characters, trimmed; "file" when empty.
std::string file_name_or_default(std::string_view name);

// Standard base64 with canonical padding, after trimming white space around the text; the failure
// carries the decoder's message.
base::Result<base::Bytes> decode_attachment_base64(std::string_view text);

// What follows a text that was cut.
inline constexpr std::string_view kTextCutNote = "\n…（内容过长，已截断）";

// The text cut to `limit` characters, followed by kTextCutNote when it was longer.
std::string truncate_chars_with_note(std::string_view text, std::size_t limit);

}  // namespace agent::app
