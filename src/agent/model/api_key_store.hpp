// Where the providers' API keys are kept at rest: one entry per provider id, outside the
// providers file. The application backs it with the desktop keyring; tests use memory.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

// The cause of a key the store could not read when the store gives none.
inline constexpr std::string_view kApiKeyUnreadCause = "系统凭据存储暂时无法读取";

struct ApiKeyLookup {
  enum class State : unsigned char { Found, Absent, Unavailable };
  State state = State::Absent;
  std::string key;  // when Found
  // When Unavailable: the store's cause for the user (locked, not answering, no service), or
  // empty when the store gives none. Never holds a key.
  std::string cause;
};

class ApiKeyStore {
 public:
  virtual ~ApiKeyStore() = default;
  virtual ApiKeyLookup read(std::string_view provider_id) = 0;
  // The keys of several providers, in the order asked; a store reads them together where it can.
  virtual std::vector<ApiKeyLookup> read_several(std::span<const std::string> provider_ids) {
    std::vector<ApiKeyLookup> out;
    for (const auto& id : provider_ids) out.push_back(read(id));
    return out;
  }
  // Failures answer a short text for the user; it never holds the key.
  virtual std::expected<void, std::string> write(std::string_view provider_id, std::string_view key) = 0;
  virtual std::expected<void, std::string> remove(std::string_view provider_id) = 0;
};

}  // namespace agent
