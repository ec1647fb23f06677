// A credential store in memory for the tests of the portal session file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "shell/keyring.hpp"

namespace agent::app::test_keyring {

// A credential store in memory; `unavailable` makes it unreachable.
class MemoryKeyring final : public shell::Keyring {
 public:
  bool unavailable = false;
  std::map<std::string, std::string, std::less<>> entries;

  shell::KeyringRead read(std::string_view user) override {
    if (unavailable) return {shell::KeyringRead::Outcome::Unavailable, {}, "no bus"};
    const auto it = entries.find(user);
    if (it == entries.end()) return {};
    return {shell::KeyringRead::Outcome::Found, it->second, {}};
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    if (unavailable) return base::fail("no bus");
    entries.insert_or_assign(std::string(user), std::string(secret));
    return {};
  }
  base::Status remove(std::string_view user) override {
    entries.erase(std::string(user));
    return {};
  }
};

}  // namespace agent::app::test_keyring
