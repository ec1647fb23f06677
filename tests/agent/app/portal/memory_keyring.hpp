// A credential store in memory for the tests of the portal session file.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "agent/app/portal/seal_key_store.hpp"

namespace agent::app::test_keyring {

// A credential store in memory; `unavailable` makes it unreachable.
class MemoryKeyring final : public SealKeyStore {
 public:
  bool unavailable = false;
  std::map<std::string, std::string, std::less<>> entries;

  SealKeyRead read(std::string_view user) override {
    if (unavailable) return {SealKeyRead::Outcome::Unavailable, {}};
    const auto it = entries.find(user);
    if (it == entries.end()) return {};
    return {SealKeyRead::Outcome::Found, it->second};
  }
  bool write(std::string_view user, std::string_view secret) override {
    if (unavailable) return false;
    entries.insert_or_assign(std::string(user), std::string(secret));
    return true;
  }
};

}  // namespace agent::app::test_keyring
