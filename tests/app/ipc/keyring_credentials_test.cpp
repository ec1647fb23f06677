#include "app/runtime/keyring_credentials.hpp"

#include <gtest/gtest.h>

namespace {

using Vault = app::vault::CredentialRead::Outcome;
using Shell = shell::KeyringRead::Outcome;

class ScriptedKeyring final : public shell::Keyring {
 public:
  shell::KeyringRead next;
  base::Status write_answer;
  std::vector<std::string> calls;

  shell::KeyringRead read(std::string_view user) override {
    calls.push_back("read " + std::string(user));
    return next;
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    calls.push_back("write " + std::string(user) + "=" + std::string(secret));
    return write_answer;
  }
  base::Status remove(std::string_view user) override {
    calls.push_back("remove " + std::string(user));
    return write_answer;
  }
};

TEST(KeyringCredentials, ReadsMapOneToOne) {
  struct Case {
    shell::KeyringRead from;
    Vault outcome;
  };
  const Case cases[] = {
      {{Shell::Found, "s3cret", ""}, Vault::Found},
      {{Shell::Absent, "", ""}, Vault::Absent},
      {{Shell::Unavailable, "", "no secret service"}, Vault::Unavailable},
  };
  for (const Case& c : cases) {
    ScriptedKeyring keyring;
    keyring.next = c.from;
    app::runtime::KeyringCredentials store(keyring);
    const auto got = store.read("vault-user");
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.secret, c.from.secret);
    EXPECT_EQ(got.error, c.from.error);
    EXPECT_EQ(keyring.calls, std::vector<std::string>{"read vault-user"});
  }
}

TEST(KeyringCredentials, WritesAndRemovesPassThroughWithTheirErrors) {
  ScriptedKeyring keyring;
  app::runtime::KeyringCredentials store(keyring);
  EXPECT_TRUE(store.write("u", "p"));
  keyring.write_answer = base::fail("locked");
  const auto refused = store.remove("u");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "locked");
  EXPECT_EQ(keyring.calls, (std::vector<std::string>{"write u=p", "remove u"}));
}

}  // namespace
