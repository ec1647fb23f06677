// Publishing the user's own profile: the person entry of the connected identity in the home
// node's directory, with its name, bio, status text, links, locale, avatar and attributes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <type_traits>
#include <vector>

#include "app/connection/connection_state.hpp"
#include "base/json_error.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"
#include "mesh/records.hpp"

namespace app::directory {

inline constexpr std::size_t kProfileAvatarLimitBytes = 131072;
inline constexpr const char* kProfileAvatarTooLargeText = "头像过大（请用更小的图；上限约 96KB 图片）";
inline constexpr std::chrono::milliseconds kProfileCallTimeout{10000};

// One extension attribute as the profile editor keeps it; an empty note is none. Its JSON form
// (record "ExtAttrRow") is an object {key, value, note} or an array in that order; `note` may be
// left out.
struct AttributeRow {
  std::string key;
  std::string value;
  std::string note;
};

const base::json::RecordSpec& json_spec(std::type_identity<AttributeRow>);

// The rows of a parsed JSON array, in its order: each element an ExtAttrRow object or array; the
// first element that does not read fails the whole list.
base::JsonResult<std::vector<AttributeRow>> decode_attribute_rows(const base::Json& rows);

struct ProfileUpdate {
  std::string display_name;
  std::string bio;
  std::string status_text;
  std::vector<std::string> links;
  std::string locale;
  std::string status;
  std::string avatar;
  std::vector<AttributeRow> attributes;
};

// The attributes published: "status" when the trimmed status is not blank, then each row under
// its trimmed key (blank keys, "name", "status", "presence" and "__note:…" keys left out; a later
// row replaces an earlier one) with "__note:<key>" for a note that is not blank.
mesh::StringMap profile_attributes(const ProfileUpdate& update);

// The person profile published: the texts unchanged, blank links left out.
mesh::PersonProfile person_profile(const ProfileUpdate& update);

boost::asio::awaitable<base::Status> update_profile(connection::ConnectionState& state, ProfileUpdate update,
                                                    std::chrono::milliseconds timeout = kProfileCallTimeout);

}  // namespace app::directory
