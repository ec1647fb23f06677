#include "app/tray/tray_model.hpp"

#include "base/json_record.hpp"

namespace app::tray {

const base::json::RecordSpec& json_spec(std::type_identity<Conv>) {
  namespace json = base::json;
  static const json::RecordSpec spec =
      json::record<Conv>("Conv", {
                                     json::field("id", &Conv::id).defaulted(),
                                     json::field("name", &Conv::name).defaulted(),
                                     json::field("count", &Conv::count).defaulted(),
                                 });
  return spec;
}

const base::json::RecordSpec& json_spec(std::type_identity<Model>) {
  namespace json = base::json;
  static const json::RecordSpec spec =
      json::record<Model>("Model", {
                                       json::field("loggedIn", &Model::loggedIn).defaulted(),
                                       json::field("user", &Model::user).defaulted(),
                                       json::field("status", &Model::status).defaulted(),
                                       json::field("connected", &Model::connected).defaulted(),
                                       json::field("unread", &Model::unread).defaulted(),
                                       json::field("convos", &Model::convos).defaulted(),
                                       json::field("tzOffsetMin", &Model::tzOffsetMin).defaulted(),
                                   });
  return spec;
}

base::JsonResult<Model> decode_tray_model_value(const base::Json& value) {
  return base::json::decode_value<Model>(value);
}

base::JsonResult<Conv> decode_conv_value(const base::Json& value) {
  return base::json::decode_value<Conv>(value);
}

namespace tray_model_detail {

struct Presence {
  std::string_view status;
  std::string_view label;
  std::string_view emoji;
};

constexpr Presence kPresence[] = {
    {"online", "在线", "🟢"},
    {"away", "离开", "🟡"},
    {"busy", "忙碌", "🔴"},
    {"dnd", "勿扰", "⛔"},
};

const Presence& presence_of(std::string_view status) {
  for (const auto& p : kPresence) {
    if (p.status == status) return p;
  }
  return kPresence[0];
}

}  // namespace tray_model_detail

std::string_view status_label(std::string_view status) {
  return tray_model_detail::presence_of(status).label;
}

std::string_view status_emoji(std::string_view status) {
  return tray_model_detail::presence_of(status).emoji;
}

}  // namespace app::tray
