#include "app/tray/tray_prefs.hpp"

#include <iterator>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/paths.hpp"
#include "base/stored_file.hpp"

namespace app::tray {

const base::json::RecordSpec& json_spec(std::type_identity<Prefs>) {
  namespace json = base::json;
  static const json::RecordSpec spec =
      json::record<Prefs>("Prefs", {
                                       json::field("closeToTray", &Prefs::closeToTray).defaulted(),
                                       json::field("closeHintShown", &Prefs::closeHintShown).defaulted(),
                                       json::field("notify", &Prefs::notify).defaulted(),
                                       json::field("preview", &Prefs::preview).defaulted(),
                                       json::field("sound", &Prefs::sound).defaulted(),
                                       json::field("flash", &Prefs::flash).defaulted(),
                                       json::field("badge", &Prefs::badge).defaulted(),
                                       json::field("muteUntil", &Prefs::muteUntil).defaulted(),
                                       json::field("hotkeyOn", &Prefs::hotkeyOn).defaulted(),
                                       json::field("hotkey", &Prefs::hotkey).defaulted(),
                                   });
  return spec;
}

base::JsonResult<Prefs> decode_prefs_value(const base::Json& value) {
  return base::json::decode_value<Prefs>(value);
}

base::JsonResult<Prefs> decode_prefs(std::string_view text) { return base::json::parse_text<Prefs>(text); }

base::Json serialize_prefs(const Prefs& prefs) { return base::json::to_value(prefs); }

std::string prefs_file_text(const Prefs& prefs) {
  return base::json::encode(prefs, base::JsonLayout::Pretty);
}

std::optional<std::filesystem::path> prefs_path() {
  auto dir = base::app_data_dir_path();
  if (!dir) return std::nullopt;
  return *dir / kPrefsFileName;
}

namespace tray_prefs_detail {

// A file whose strict reading failed: keeps every member of an object that reads on
// its own, so one bad value does not throw away the user's other choices.
Prefs salvage_members(std::string_view text) {
  // The strict reader bounds the nesting before the members are copied below.
  auto read = base::parse_json_text(text, &base::decode_json_value);
  if (!read || !read->is_object()) return Prefs{};
  const base::Json& parsed = *read;
  base::Json kept = base::Json::object();
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    base::Json single = base::Json::object();
    single[it.key()] = it.value();
    if (decode_prefs_value(single)) kept[it.key()] = it.value();
  }
  auto prefs = decode_prefs_value(kept);
  return prefs ? *prefs : Prefs{};
}

}  // namespace tray_prefs_detail

Prefs prefs_from_file_bytes(base::ByteView bytes) {
  auto strict = base::json::parse_bytes<Prefs>(bytes);
  if (strict) return *strict;
  return tray_prefs_detail::salvage_members(base::as_text(bytes));
}

Prefs load_prefs(const std::optional<std::filesystem::path>& path) {
  if (!path) return Prefs{};
  auto text = base::read_stored_file(*path);
  if (!text || !*text) return Prefs{};
  return prefs_from_file_bytes(base::as_bytes(**text));
}

void save_prefs(const std::optional<std::filesystem::path>& path, const Prefs& prefs) {
  if (!path) return;
  std::error_code ec;
  std::filesystem::create_directories(path->parent_path(), ec);
  (void)base::write_atomic(*path, base::as_bytes(prefs_file_text(prefs)));
}

}  // namespace app::tray
