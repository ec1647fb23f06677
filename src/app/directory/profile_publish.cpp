/*
 * A profile update is split into two parts, a person profile for the fixed texts and a string map
 * for the status and the user's own attributes, and both are registered with the display name in a
 * single bounded call. The avatar's size is tested before a connection is asked for. Blank entries
 * are dropped on the way without an error.
 */
#include "app/directory/profile_publish.hpp"

#include "app/connection/inbox_registration.hpp"
#include "app/connection/text_rules.hpp"
#include "base/json_record.hpp"
#include "mesh_client/bounded_call.hpp"

namespace app::directory {

namespace profile_publish_detail {

constexpr std::string_view kNotePrefix = "__note:";

// Expects a key that is already trimmed; a key of blanks alone has then become empty and is caught
// by the first test.
bool reserved_key(std::string_view key) {
  return key.empty() || key == "name" || key == "status" || key == "presence" || key.starts_with(kNotePrefix);
}

}  // namespace profile_publish_detail

const base::json::RecordSpec& json_spec(std::type_identity<AttributeRow>) {
  namespace json = base::json;
  // Built once, on the first call, and shared afterwards, so the returned reference stays valid.
  static const json::RecordSpec spec =
      json::record<AttributeRow>("ExtAttrRow", {
                                                   json::field("key", &AttributeRow::key),
                                                   json::field("value", &AttributeRow::value),
                                                   json::field("note", &AttributeRow::note).defaulted(),
                                               });
  return spec;
}

base::JsonResult<std::vector<AttributeRow>> decode_attribute_rows(const base::Json& rows) {
  return base::json::decode_value<std::vector<AttributeRow>>(rows);
}

mesh::StringMap profile_attributes(const ProfileUpdate& update) {
  using namespace profile_publish_detail;
  mesh::StringMap out;
  const std::string_view status = connection::trim_unicode(update.status);
  // The status is written first, and since "status" is a reserved key no row can replace it below.
  if (!status.empty()) mesh::put_entry(out, "status", std::string(status));
  for (const AttributeRow& row : update.attributes) {
    const std::string key(connection::trim_unicode(row.key));
    if (reserved_key(key)) continue;
    // Only the key and the note are trimmed; the value goes out as typed. A row {" city ", "
    // Oslo", "home"} yields "city" with " Oslo" and "__note:city" with "home".
    mesh::put_entry(out, key, row.value);
    const std::string_view note = connection::trim_unicode(row.note);
    if (!note.empty()) mesh::put_entry(out, std::string(kNotePrefix) + key, std::string(note));
  }
  return out;
}

mesh::PersonProfile person_profile(const ProfileUpdate& update) {
  mesh::PersonProfile profile;
  profile.set_avatar_url(update.avatar);
  profile.set_bio(update.bio);
  profile.set_status_text(update.status_text);
  for (const std::string& link : update.links) {
    // Trimming only decides whether a link is blank; a kept link retains its outer spaces.
    if (!connection::trim_unicode(link).empty()) profile.add_links(link);
  }
  profile.set_locale(update.locale);
  return profile;
}

boost::asio::awaitable<base::Status> update_profile(connection::ConnectionState& state, ProfileUpdate update,
                                                    std::chrono::milliseconds timeout) {
  // The limit counts the bytes of the avatar text: 131072 pass, 131073 are refused.
  if (update.avatar.size() > kProfileAvatarLimitBytes) co_return base::fail(kProfileAvatarTooLargeText);
  auto client = co_await connection::require_connection(state);
  if (!client) co_return std::unexpected(std::move(client.error()));
  const std::shared_ptr<mesh_client::MeshClient> held = std::move(*client);
  const std::string display_name(connection::trim_unicode(update.display_name));
  co_return co_await mesh_client::bounded_call(
      connection::directory_register(*held, display_name, person_profile(update), profile_attributes(update)),
      timeout);
}

}  // namespace app::directory
