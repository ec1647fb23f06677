// Where the providers' API keys are kept at rest: one entry per provider id, outside the
// providers file. The application backs it with the desktop keyring; tests use memory.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace agent {

struct ApiKeyLookup {
  enum class State : unsigned char { Found, Absent, Unavailable };
  State state = State::Absent;
  std::string key;  // when Found
};

class ApiKeyStore {
 public:
  virtual ~ApiKeyStore() = default;
  virtual ApiKeyLookup read(std::string_view provider_id) = 0;
  // Failures answer a short text for the user; it never holds the key.
  virtual std::expected<void, std::string> write(std::string_view provider_id, std::string_view key) = 0;
  virtual std::expected<void, std::string> remove(std::string_view provider_id) = 0;
};

}  // namespace agent
