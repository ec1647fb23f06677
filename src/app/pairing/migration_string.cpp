/*
 * Packs a ticket into a single piece of text and unpacks it again. Parsing undoes the layers in
 * reverse: prefix, base64url, then ticket JSON.
 */
#include "app/pairing/migration_string.hpp"

#include "app/pairing/pair_text.hpp"
#include "base/encoding.hpp"
#include "base/utf8.hpp"

namespace app::pairing {

base::Result<std::string> build_migration_string(const Ticket& ticket) {
  const std::string json = encode_ticket(ticket);
  return std::string(kMigrationPrefix) + base::base64url_encode(base::as_bytes(json));
}

base::Result<Ticket> parse_migration_string(std::string_view text) {
  const std::string_view trimmed = base::trim_unicode_space(text);
  // Checked before any decoding, so unrelated pasted text gets a different message from a damaged
  // string.
  if (!trimmed.starts_with(kMigrationPrefix)) {
    return base::fail(kNotMigrationStringText, base::ErrorKind::InvalidInput);
  }
  const std::string_view body = base::trim_unicode_space(trimmed.substr(kMigrationPrefix.size()));
  auto bytes = base::base64url_decode(body);
  if (!bytes) return base::fail(kMigrationFormatText, base::ErrorKind::Parse);
  auto ticket = decode_ticket(*bytes);
  // Shares its text with the base64url failure, so the message does not tell which layer was
  // damaged.
  if (!ticket) return base::fail(kMigrationFormatText, base::ErrorKind::Parse);
  return std::move(*ticket);
}

}  // namespace app::pairing
