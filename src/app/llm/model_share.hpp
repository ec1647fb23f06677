// The record of one served model, ModelShare: its public profile, its gateway's mesh endpoint,
// the upstream OpenAI-compatible service that answers, and how use is charged and admitted.
// Stored as "<localId>.json" (pretty form) and exchanged with the page in the same key order
// (compact form). hasKey, online and pid are state that the commands fill in, not settings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_error.hpp"
#include "base/json_fwd.hpp"

namespace base::json {
struct RecordSpec;
}

namespace app::llm {

inline constexpr const char* kDefaultShareMode = "nat";
inline constexpr const char* kDefaultShareProvider = "openai";
inline constexpr const char* kDefaultShareBaseUrl = "https://api.openai.com/v1";
inline constexpr const char* kDefaultShareMetering = "token";
inline constexpr const char* kDefaultShareBilling = "friend_quota";

struct ModelShare {
  std::string local_id;
  std::string entity_id;
  std::string display_name;
  std::string avatar;
  std::string bio;
  std::string status_text;
  std::vector<std::string> links;
  std::string locale;
  std::string home_node;
  std::string mode = kDefaultShareMode;
  std::vector<std::string> relay_urls;
  std::optional<std::string> pkarr_url;
  std::optional<std::string> dns_origin;
  std::string provider = kDefaultShareProvider;
  std::string base_url = kDefaultShareBaseUrl;
  std::string model;
  std::string metering = kDefaultShareMetering;
  std::string billing = kDefaultShareBilling;
  std::string price;
  bool require_grant = true;
  std::uint32_t max_context = 0;
  std::uint32_t concurrency = 4;
  bool has_key = false;
  bool autostart = false;
  bool online = false;
  std::optional<std::uint32_t> pid;

  bool operator==(const ModelShare&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<ModelShare>);

// The stored file's text and back (the reader's errors carry line and column).
std::string encode_model_share_stored(const ModelShare& share);
base::JsonResult<ModelShare> parse_model_share(std::string_view text);

// The page's form: a parsed value in, the compact value out.
base::JsonResult<ModelShare> decode_model_share_value(const base::Json& value);
base::Json model_share_to_json(const ModelShare& share);

}  // namespace app::llm
