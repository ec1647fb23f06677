// Where the key that seals the portal tokens is kept at rest: one secret under one name, outside
// the session file. The application backs it with the desktop's credential store; tests use memory.
#pragma once

#include <string>
#include <string_view>

namespace agent::app {

struct SealKeyRead {
  enum class Outcome : unsigned char { Found, Absent, Unavailable };
  Outcome outcome = Outcome::Absent;
  std::string secret;  // when Found
};

class SealKeyStore {
 public:
  virtual ~SealKeyStore() = default;
  // Blocking (the credential store): call from a worker. Never asks the person to unlock anything.
  virtual SealKeyRead read(std::string_view name) = 0;
  // False when the store could not keep it.
  virtual bool write(std::string_view name, std::string_view secret) = 0;
};

}  // namespace agent::app
