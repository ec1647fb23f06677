// The preferences record and its file, and the page's tray model.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/tray/tray_model.hpp"
#include "app/tray/tray_prefs.hpp"
#include "support/temp_dir.hpp"

namespace app::tray::tray_records_test {

using base::Json;

// Starts from the defaults and applies one change, so a table row states only the members that
// differ and the rest are checked against their defaults.
Prefs with(auto change) {
  Prefs p;
  change(p);
  return p;
}

// Binary mode keeps line ends as stored, so tests can compare exact bytes. A file that cannot be
// opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Opening truncates, so a second write to the same path replaces the earlier content.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

TEST(TrayPrefsDecode, AcceptedForms) {
  struct Case {
    const char* text;
    Prefs want;
  };
  // An object is read by exact member name, and unknown names are skipped, so "CloseToTray"
  // changes nothing. An array is read by position in declaration order: [false, true] sets
  // closeToTray and then closeHintShown, and the members it does not reach keep their defaults.
  const Case cases[] = {
      {"{}", Prefs{}},
      {"[]", Prefs{}},
      {R"({"closeHintShown": true, "notify": false})", with([](Prefs& p) {
         p.closeHintShown = true;
         p.notify = false;
       })},
      {R"({"muteUntil": -1})", with([](Prefs& p) { p.muteUntil = -1; })},
      {R"({"muteUntil": 9223372036854775807})", with([](Prefs& p) { p.muteUntil = INT64_MAX; })},
      {R"({"hotkey": ""})", with([](Prefs& p) { p.hotkey = ""; })},
      {R"({"CloseToTray": false})", Prefs{}},
      {R"({"notify": false, "extra": [1, {"a": 2}]})", with([](Prefs& p) { p.notify = false; })},
      {"[false, true]", with([](Prefs& p) {
         p.closeToTray = false;
         p.closeHintShown = true;
       })},
  };
  for (const auto& c : cases) {
    // The same text goes through both entry points, raw and already parsed, which must agree.
    auto got = decode_prefs(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().display();
    EXPECT_EQ(*got, c.want) << c.text;
    auto from_value = decode_prefs_value(Json::parse(c.text));
    ASSERT_TRUE(from_value) << c.text;
    EXPECT_EQ(*from_value, c.want) << c.text;
  }
}

TEST(TrayPrefsDecode, RejectedForms) {
  struct Case {
    const char* text;
    const char* message_starts;
  };
  // 1e3 is refused although it is a whole number, because it is written as a floating-point one.
  // 9223372036854775808 is one above the largest signed 64-bit value, so it is a bad value, not a
  // bad type. Null does not stand for a default. The empty message in the array row accepts any
  // reason. Only the raw form is tried here, since a repeated member or trailing text is no longer
  // there once the text is parsed.
  const Case cases[] = {
      {R"({"muteUntil": 1.5})", "invalid type"},
      {R"({"muteUntil": 1e3})", "invalid type"},
      {R"({"muteUntil": null})", "invalid type"},
      {R"({"muteUntil": 9223372036854775808})", "invalid value"},
      {R"({"sound": 1})", "invalid type"},
      {R"({"sound": "true"})", "invalid type"},
      {R"({"hotkey": null})", "invalid type"},
      {R"({"notify": true, "notify": false})", "duplicate field `notify`"},
      {"[true, true, true, true, true, true, true, 0, true, \"x\", 1]", ""},
      {"null", "invalid type: null, expected struct Prefs"},
      {"5", "invalid type"},
      {"\"x\"", "invalid type"},
      {"{} x", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = decode_prefs(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().message.starts_with(c.message_starts)) << c.text << ": " << got.error().message;
  }
}

TEST(TrayPrefsFile, SavedFileIsPrettyAndReadsBack) {
  test_support::TempDir dir;
  const auto path = dir.path() / "sub" / "tray.json";  // the directory does not exist yet
  Prefs p;
  p.notify = false;
  p.muteUntil = -1;
  // A quote, a backslash and a non-ASCII character check that escaping survives the trip to the
  // file and back.
  p.hotkey = "Ctrl+\"q\"\\ 中";
  save_prefs(path, p);
  const std::string text = read_file(path);
  EXPECT_TRUE(text.starts_with("{\n  \"closeToTray\": true,\n  \"closeHintShown\": false,\n")) << text;
  // Nothing follows the closing brace, not even a line end.
  EXPECT_TRUE(text.ends_with("\n}")) << text;
  EXPECT_EQ(load_prefs(path), p);
}

TEST(TrayPrefsFile, UnusableFilesGiveDefaults) {
  test_support::TempDir dir;
  EXPECT_EQ(load_prefs(dir.path() / "missing.json"), Prefs{});
  EXPECT_EQ(load_prefs(std::nullopt), Prefs{});
  // The texts cover broken JSON, cut-off JSON and valid JSON of the wrong kind. load_prefs reports
  // no error for them; the caller just sees default preferences.
  for (const char* text : {"not json", "null", "[1", "\"x\""}) {
    write_file(dir.path() / "tray.json", text);
    EXPECT_EQ(load_prefs(dir.path() / "tray.json"), Prefs{}) << text;
  }
}

// One bad member costs only itself: the user's other choices in the file survive.
TEST(TrayPrefsFile, BadMemberKeepsTheOthers) {
  test_support::TempDir dir;
  write_file(
      dir.path() / "tray.json",
      R"({"closeToTray": false, "notify": false, "sound": null, "muteUntil": 1.5, "hotkey": "Alt+Q"})");
  // Loading is more lenient than decode_prefs, which refuses a muteUntil of 1.5 outright. Here
  // sound and muteUntil fall back to their defaults, and the three good members are kept.
  Prefs want;
  want.closeToTray = false;
  want.notify = false;
  want.hotkey = "Alt+Q";
  EXPECT_EQ(load_prefs(dir.path() / "tray.json"), want);

  write_file(dir.path() / "tray.json", R"({"badge": false})");  // missing members take defaults
  EXPECT_EQ(load_prefs(dir.path() / "tray.json"), with([](Prefs& p) { p.badge = false; }));
}

TEST(TrayPrefsJson, SerializedInDeclarationOrder) {
  const Json v = serialize_prefs(Prefs{});
  std::vector<std::string> keys;
  // The keys are collected by walking the object, because comparing two objects would not show
  // their order.
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"closeToTray", "closeHintShown", "notify", "preview", "sound",
                                            "flash", "badge", "muteUntil", "hotkeyOn", "hotkey"}));
  EXPECT_EQ(v["hotkey"], "CommandOrControl+Alt+Z");
}

TEST(TrayModelDecode, AcceptedForms) {
  // 4294967295 is the largest unsigned 32-bit value and must pass unchanged. A conversation may be
  // an object, whose missing members take defaults, or an array read by position; both forms may
  // stand in one list.
  auto m = decode_tray_model_value(Json::parse(
      R"({"loggedIn": true, "user": "a", "status": "busy", "connected": true, "unread": 4294967295,
          "convos": [{"id": "x"}, ["y", "Y", 2]], "tzOffsetMin": -480, "other": {"k": 1}})"));
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_TRUE(m->loggedIn);
  EXPECT_EQ(m->unread, 4294967295u);
  EXPECT_EQ(m->tzOffsetMin, -480);
  ASSERT_EQ(m->convos.size(), 2u);
  EXPECT_EQ(m->convos[0], (Conv{"x", "", 0}));
  EXPECT_EQ(m->convos[1], (Conv{"y", "Y", 2}));

  for (const char* empty : {"{}", "[]"}) {
    auto e = decode_tray_model_value(Json::parse(empty));
    ASSERT_TRUE(e);
    EXPECT_EQ(*e, Model{});
  }
  // Member names are case-sensitive: "LoggedIn" is skipped as unknown, so the result is a success
  // with the flag still false.
  auto capital = decode_tray_model_value(Json::parse(R"({"LoggedIn": true})"));
  ASSERT_TRUE(capital);
  EXPECT_FALSE(capital->loggedIn);
}

TEST(TrayModelDecode, RejectedForms) {
  struct Case {
    const char* text;
    const char* message_starts;
  };
  // Numbers that are whole but out of range, such as -1 or 4294967296 for unread, are bad values,
  // while 2.0 and "3" are bad types. A null list is not an empty list. Arrays may not be longer
  // than the record: a conversation has three members, so four fail, and the model has seven, so
  // eight fail.
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Model"},
      {"3", "invalid type"},
      {R"({"loggedIn": 1})", "invalid type"},
      {R"({"user": null})", "invalid type"},
      {R"({"unread": -1})", "invalid value"},
      {R"({"unread": 4294967296})", "invalid value"},
      {R"({"unread": 2.0})", "invalid type"},
      {R"({"unread": "3"})", "invalid type"},
      {R"({"tzOffsetMin": 5.5})", "invalid type"},
      {R"({"convos": null})", "invalid type: null, expected a sequence"},
      {R"({"convos": [{"id": "a"}, "b"]})", "invalid type"},
      {R"({"convos": [["a", "b", 1, 2]]})", "invalid length 4"},
      {"[false, \"\", \"\", false, 0, [], 0, 1]", "invalid length 8"},
  };
  for (const auto& c : cases) {
    auto got = decode_tray_model_value(Json::parse(c.text));
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().message.starts_with(c.message_starts)) << c.text << ": " << got.error().message;
  }
}

}  // namespace app::tray::tray_records_test
