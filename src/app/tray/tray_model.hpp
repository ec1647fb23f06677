// What the page tells the tray about the signed-in user (the model of tray_sync), the
// icon variants and the presence vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fwd.hpp"

namespace app::tray {

// One conversation with unread messages.
struct Conv {
  std::string id;
  std::string name;
  std::uint32_t count = 0;

  bool operator==(const Conv&) const = default;
};

struct Model {
  bool loggedIn = false;
  std::string user;
  std::string status;
  bool connected = false;
  std::uint32_t unread = 0;
  std::vector<Conv> convos;
  std::int64_t tzOffsetMin = 0;

  bool operator==(const Model&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<Conv>);
const base::json::RecordSpec& json_spec(std::type_identity<Model>);

// The argument `model` of tray_sync read as a Model (object or array form).
base::JsonResult<Model> decode_tray_model_value(const base::Json& value);
// One element of `convos`.
base::JsonResult<Conv> decode_conv_value(const base::Json& value);

enum class TrayIconKind : std::uint8_t { Normal = 0, Unread = 1, Offline = 2, DoNotDisturb = 3 };

// Presence: "online", "away", "busy", "dnd"; anything else counts as "online".
std::string_view status_label(std::string_view status);
std::string_view status_emoji(std::string_view status);

inline constexpr std::string_view kStatuses[] = {"online", "away", "busy", "dnd"};
inline constexpr std::string_view kNotConnectedLabel = "未连接";
inline constexpr std::string_view kNotConnectedEmoji = "⚪";

}  // namespace app::tray
