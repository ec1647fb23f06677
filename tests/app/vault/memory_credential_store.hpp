// An in-memory credential store for the vault tests: entries survive as long as the object, so
// one object shared by two sessions stands for the operating system's store across a restart.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/vault/credential_store.hpp"

namespace vault_testing {

class MemoryCredentialStore : public app::vault::CredentialStore {
 public:
  // When set, reads answer Unavailable with this text.
  std::optional<std::string> read_failure;
  // When true, writes fail (the store refuses the entry).
  bool refuse_writes = false;
  std::map<std::string, std::string, std::less<>> entries;

  app::vault::CredentialRead read(std::string_view user) override {
    using Outcome = app::vault::CredentialRead::Outcome;
    if (read_failure) return {Outcome::Unavailable, {}, *read_failure};
    auto it = entries.find(user);
    if (it == entries.end()) return {Outcome::Absent, {}, {}};
    return {Outcome::Found, it->second, {}};
  }
  base::Status write(std::string_view user, std::string_view secret) override {
    if (refuse_writes || read_failure) return base::fail("credential store refused the entry");
    entries.insert_or_assign(std::string(user), std::string(secret));
    return {};
  }
  base::Status remove(std::string_view user) override {
    if (auto it = entries.find(user); it != entries.end()) entries.erase(it);
    return {};
  }
};

}  // namespace vault_testing
