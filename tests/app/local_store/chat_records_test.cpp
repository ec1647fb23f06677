/*
 * Pins down how chat request text and already parsed JSON values become records, and the exact
 * wording of each refusal. A record may be written as an object with named members or as an array
 * in field order, and both forms must give equal results. Whole requests go through
 * parse_req_text, while single elements and lists go through the value decoders, which share most
 * of the error texts.
 */
#include "app/local_store/chat_records.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace app::local_store {
namespace {

using nlohmann::ordered_json;

// The error message of a failed whole-document read, without its position.
std::string req_error(std::string_view text) {
  auto r = parse_req_text(text);
  EXPECT_FALSE(r) << text;
  // An unexpected success gives an empty string, which matches none of the expected messages, so
  // the caller's comparison fails as well.
  return r ? std::string() : r.error().message;
}

TEST(ReqText, AcceptedForms) {
  const Req plain{"s", "hi", {}, {}};
  EXPECT_EQ(parse_req_text(R"({"session_id":"s","text":"hi"})"), plain);
  // Member order does not matter, and unknown members are skipped whatever they hold, nested
  // values included.
  EXPECT_EQ(parse_req_text(R"({"text":"hi","images":[],"session_id":"s","channel":1,"sessionId":{"x":[1]}})"),
            plain);
  // In array form the two trailing lists may be left out and are then empty.
  EXPECT_EQ(parse_req_text(R"(["s","hi"])"), plain);
  EXPECT_EQ(parse_req_text(R"({"session_\u0069d":"s","text":"hi"})"), plain);  // keys are decoded first

  // Mixes the element forms in one list: a full array, an object with only a path, and an empty
  // array. The space after the closing brace is accepted.
  auto full =
      parse_req_text(R"({"session_id":"s","text":"t","images":[["image/png","QQ==",null],{"path":"/p"},[]],)"
                     R"("files":[["a.txt"],{"name":"b","data_base64":"","path":"/b"}]} )");
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_EQ(full->images.size(), 3u);
  EXPECT_EQ(full->images[0], (IncomingImage{"image/png", "QQ==", std::nullopt}));
  EXPECT_EQ(full->images[1], (IncomingImage{"", "", "/p"}));
  EXPECT_EQ(full->images[2], IncomingImage{});
  EXPECT_EQ(full->files[0], (IncomingFile{"a.txt", "", std::nullopt}));
  EXPECT_EQ(full->files[1], (IncomingFile{"b", "", "/b"}));
}

TEST(ReqText, Refusals) {
  struct Case {
    std::string text, message;
  };
  // With both required fields absent, session_id is the one named. A repeated key is refused
  // before its value is looked at: the second session_id is the number 5, yet the answer is about
  // the duplicate.
  const std::vector<Case> cases = {
      {R"({"text":"hi"})", "missing field `session_id`"},
      {"{}", "missing field `session_id`"},
      {R"({"session_id":"s"})", "missing field `text`"},
      {R"({"session_id":"s","session_id":5,"text":"t"})", "duplicate field `session_id`"},
      {R"({"session_id":"s","text":null})", "invalid type: null, expected a string"},
      {R"({"session_id":"s","text":5})", "invalid type: integer `5`, expected a string"},
      {R"({"session_id":"s","text":"t","images":null})", "invalid type: null, expected a sequence"},
      {R"(["s"])", "invalid length 1, expected struct Req with 4 elements"},
      {"[]", "invalid length 0, expected struct Req with 4 elements"},
      {R"(["s","t",[],[],1])", "trailing characters"},
      {R"("s")", "invalid type: string \"s\", expected struct Req"},
      {"null", "invalid type: null, expected struct Req"},
      {"", "EOF while parsing a value"},
      {"  ", "EOF while parsing a value"},
      {R"({"session_id":"s","text":"t","files":[{}]})", "missing field `name`"},
  };
  for (const auto& c : cases) EXPECT_EQ(req_error(c.text), c.message) << c.text;
}

TEST(RecordValues, ListsAndElements) {
  // An image has no required field, so an empty object or array gives the default record. Null is
  // allowed for path but not for mime.
  EXPECT_EQ(decode_incoming_image_value(ordered_json::object()), IncomingImage{});
  EXPECT_EQ(decode_incoming_image_value(ordered_json::array()), IncomingImage{});
  EXPECT_EQ(decode_incoming_image_value(ordered_json::parse(R"({"path":null})")), IncomingImage{});
  EXPECT_EQ(decode_incoming_image_value(ordered_json::parse(R"({"mime":null})")).error().message,
            "invalid type: null, expected a string");
  EXPECT_EQ(decode_incoming_file_value(ordered_json::array({"a", "", nullptr})),
            (IncomingFile{"a", "", std::nullopt}));
  // A file must have a name; the object form reports the missing field, the array form its length.
  EXPECT_EQ(decode_incoming_file_value(ordered_json::object()).error().message, "missing field `name`");
  EXPECT_EQ(decode_incoming_file_value(ordered_json::array()).error().message,
            "invalid length 0, expected struct IncomingFile with 3 elements");

  EXPECT_EQ(decode_chat_msg_in_value(ordered_json::parse(R"({"role":"user","content":"c","x":1})")),
            (ChatMsgIn{"user", "c"}));
  EXPECT_EQ(decode_chat_msg_in_value(ordered_json::parse(R"({"role":"user"})")).error().message,
            "missing field `content`");
  EXPECT_EQ(decode_chat_msg_in_value(ordered_json::array({"a"})).error().message,
            "invalid length 1, expected struct ChatMsgIn with 2 elements");
  // Only the first 17 characters are compared, up to the comma. A value's full length is known
  // here, whereas text with an extra element is refused as trailing characters.
  EXPECT_EQ(decode_chat_msg_in_value(ordered_json::array({"a", "b", "c"})).error().message.substr(0, 17),
            "invalid length 3,");

  auto msgs = chat_msg_in_list_from_value(ordered_json::parse(R"([{"role":"a","content":"b"},["c","d"]])"));
  ASSERT_TRUE(msgs);
  EXPECT_EQ(*msgs, (std::vector<ChatMsgIn>{{"a", "b"}, {"c", "d"}}));
  // One bad element fails the whole list; the good one before it is not returned.
  EXPECT_EQ(
      chat_msg_in_list_from_value(ordered_json::parse(R"([{"role":"a","content":"b"},5])")).error().message,
      "invalid type: integer `5`, expected struct ChatMsgIn");
  // Null is not taken as an empty list.
  EXPECT_EQ(incoming_image_list_from_value(ordered_json(nullptr)).error().message,
            "invalid type: null, expected a sequence");
  EXPECT_EQ(incoming_file_list_from_value(ordered_json::parse(R"(["x"])")).error().message,
            "invalid type: string \"x\", expected struct IncomingFile");
}

}  // namespace
}  // namespace app::local_store
