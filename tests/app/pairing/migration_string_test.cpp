// Writing and reading the migration string.
#include <gtest/gtest.h>

#include "app/pairing/migration_string.hpp"
#include "base/encoding.hpp"

namespace migration_string_test {

using namespace app::pairing;

// Builds the migration string of one fixed ticket, reads it back, and then feeds the parser
// altered copies of that text. The string is a prefix followed by the base64url form of the
// ticket's JSON, and body_of makes that second part so cases can wrap any JSON they like. Every
// accepted case must give back exactly this ticket.
const Ticket kTicket{Request{2, "0123456789abcdef0123456789abcdef", std::string(64, 'a'), "笔记本",
                             "ann@example.org", 1700000000000, std::string(64, 'b')},
                     std::string(64, 'c')};

std::string body_of(std::string_view json) { return base::base64url_encode(base::as_bytes(json)); }

TEST(MigrationString, WritesPrefixAndUnpaddedBase64url) {
  auto text = build_migration_string(kTicket);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("vxpair1:"));
  EXPECT_EQ(text->find('='), std::string::npos);
  EXPECT_EQ(*text, "vxpair1:" + body_of(encode_ticket(kTicket)));
  EXPECT_EQ(*parse_migration_string(*text), kTicket);
}

TEST(MigrationString, Reading) {
  const std::string good = *build_migration_string(kTicket);
  // Drops the 8 characters of "vxpair1:" and keeps the encoded body.
  const std::string body = good.substr(8);
  struct Case {
    std::string text;
    const char* error;  // nullptr: reads back kTicket
  };
  // Whitespace may surround the text, follow the prefix or trail the JSON. The prefix is
  // case-sensitive and a bad one has its own message; a bad body, or a request without its ticket,
  // gives the format message.
  const std::vector<Case> cases = {
      {"  \n" + good + "\r\n ", nullptr},
      {"vxpair1: \n" + body + "\t", nullptr},
      {"VXPAIR1:" + body, "不是迁移串"},
      {"vxpair", "不是迁移串"},
      {"", "不是迁移串"},
      {good + "=", "迁移串格式错误"},
      {good + "!", "迁移串格式错误"},
      {"vxpair1:" + base::base64_encode(base::as_bytes(encode_ticket(kTicket))), "迁移串格式错误"},
      {"vxpair1:" + body_of(encode_request(kTicket.request)), "迁移串格式错误"},
      {"vxpair1:" + body_of(encode_ticket(kTicket) + "  "), nullptr},
      {"vxpair1:" + body_of(encode_ticket(kTicket) + " x"), "迁移串格式错误"},
  };
  for (const auto& c : cases) {
    auto r = parse_migration_string(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message;
      EXPECT_EQ(*r, kTicket);
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
}

}  // namespace migration_string_test
