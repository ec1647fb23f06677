// The tray and notification preferences and their file, tray.json in the application
// data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/json_fwd.hpp"

namespace app::tray {

inline constexpr const char* kPrefsFileName = "tray.json";
inline constexpr const char* kDefaultHotkey = "CommandOrControl+Alt+Z";

// muteUntil: 0 is no mute, kMuteForever mutes until turned off, any other value is a
// deadline in Unix milliseconds.
inline constexpr std::int64_t kMuteForever = -1;

struct Prefs {
  bool closeToTray = true;
  bool closeHintShown = false;
  bool notify = true;
  bool preview = true;
  bool sound = true;
  bool flash = true;
  bool badge = true;
  std::int64_t muteUntil = 0;
  bool hotkeyOn = true;
  std::string hotkey = kDefaultHotkey;

  bool operator==(const Prefs&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<Prefs>);

// A parsed value (object or array form) read as Prefs; absent members take their
// defaults. Errors carry no position.
base::JsonResult<Prefs> decode_prefs_value(const base::Json& value);

// One whole JSON document read as Prefs (duplicate members and trailing text rejected).
base::JsonResult<Prefs> decode_prefs(std::string_view text);

// The ten members in their order, as a JSON object.
base::Json serialize_prefs(const Prefs& prefs);

// The file's text: the pretty form, no newline after the closing brace.
std::string prefs_file_text(const Prefs& prefs);

// <data dir>/tray.json, or nothing when the data directory cannot be told.
std::optional<std::filesystem::path> prefs_path();

// Reads the file. Never fails: a missing or unreadable file, or one that is not a JSON
// object or array, gives the defaults. A member of the wrong type or range costs only
// that member its value: the other members of the file are kept.
Prefs load_prefs(const std::optional<std::filesystem::path>& path);

// Reads preferences from the file's bytes by the rule of load_prefs.
Prefs prefs_from_file_bytes(base::ByteView bytes);

// Replaces the file atomically, creating its directory when missing. Failures are
// ignored (the live preferences stay as they are).
void save_prefs(const std::optional<std::filesystem::path>& path, const Prefs& prefs);

}  // namespace app::tray
