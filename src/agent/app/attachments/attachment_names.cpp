#include "agent/app/attachments/attachment_names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "agent/office/office_text.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"
#include "crypto/sha256.hpp"

namespace agent::app {

namespace attachment_names_detail {

bool starts_with_bytes(base::ByteView bytes, std::string_view prefix, std::size_t at = 0) {
  if (bytes.size() < at + prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace attachment_names_detail

std::string sha256_hex(base::ByteView bytes) {
  const crypto::Sha256Digest digest = crypto::sha256(bytes);
  return base::hex_encode(digest);
}

std::string content_name(base::ByteView bytes) { return content_name_of_digest(crypto::sha256(bytes)); }

std::string content_name_of_digest(base::ByteView sha256_digest) {
  return base::hex_encode(sha256_digest).substr(0, kContentNameLength);
}

std::optional<std::string> sniff_image_mime(base::ByteView bytes) {
  using attachment_names_detail::starts_with_bytes;
  if (starts_with_bytes(bytes, "\x89PNG")) return "image/png";
  if (starts_with_bytes(bytes, "\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && starts_with_bytes(bytes, "WEBP", 8))
    return "image/webp";
  if (starts_with_bytes(bytes, "GIF8")) return "image/gif";
  return std::nullopt;
}

std::string_view image_extension(std::string_view mime) {
  if (mime == "image/png") return "png";
  if (mime == "image/jpeg") return "jpg";
  if (mime == "image/webp") return "webp";
  if (mime == "image/gif") return "gif";
  return "bin";
}

std::string file_extension_lower(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

std::string attachment_category(std::string_view name) {
  static constexpr std::array<std::string_view, 11> kKept = {"md",  "docx", "pptx", "xlsx", "json", "pdf",
                                                             "txt", "csv",  "log",  "xml",  "zip"};
  std::string ext = file_extension_lower(name);
  if (ext == "yml" || ext == "yaml") return "yaml";
  if (std::find(kKept.begin(), kKept.end(), ext) != kKept.end()) return ext;
  return "bin";
}

std::string attachment_read_mode(std::string_view name) {
  static constexpr std::array<std::string_view, 25> kText = {
      "c",   "h",   "md",  "rs",  "py",  "js",  "ts",   "cs",   "go",   "sh",   "txt",  "csv", "log",
      "xml", "yml", "htm", "ini", "cpp", "sql", "json", "yaml", "html", "toml", "java", "conf"};
  static constexpr std::array<std::string_view, 6> kOffice = {"doc", "ppt", "xls", "docx", "pptx", "xlsx"};
  const std::string ext = file_extension_lower(name);
  if (std::find(kText.begin(), kText.end(), ext) != kText.end()) return "text";
  if (ext == "pdf") return "pdf";
  if (ext == "ofd") return "ofd";
  if (std::find(kOffice.begin(), kOffice.end(), ext) != kOffice.end()) return "office";
  return "binary";
}

std::string file_name_or_default(std::string_view name) {
  const std::size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  std::string kept;
  for (std::size_t pos = 0; pos < last.size();) {
    const auto [c, len] = base::utf8_detail::decode_at(last, pos);
    if (len == 0) {  // not well-formed: keep the byte, it is no control character
      kept += last[pos++];
      continue;
    }
    if (!attachment_names_detail::is_control(c)) kept.append(last.substr(pos, len));
    pos += len;
  }
  const std::string_view trimmed = base::trim_unicode_space(kept);
  return trimmed.empty() ? std::string("file") : std::string(trimmed);
}

base::Result<base::Bytes> decode_attachment_base64(std::string_view text) {
  return base::base64_decode(base::trim_unicode_space(text));
}

std::string truncate_chars_with_note(std::string_view text, std::size_t limit) {
  if (office::char_count(text) <= limit) return std::string(text);
  std::string out(office::char_prefix(text, limit));
  out += kTextCutNote;
  return out;
}

}  // namespace agent::app
