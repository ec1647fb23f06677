// The reply envelope of the portal services: {"code": integer, "msg": text, "data": payload}, code 0
// meaning success. A body without an integer "code" is not an envelope and is the payload itself.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "base/json_fwd.hpp"

namespace agent::app {

// The message of a failing envelope that carries no text "msg"; it reaches the user as it stands.
inline constexpr const char* kEnvelopeWithoutMessage = "未知错误";

// A failing envelope: its code (never 0) and message ("msg" when it is a text, else
// kEnvelopeWithoutMessage).
struct ServiceError {
  std::int64_t code = 0;
  std::string message;

  bool operator==(const ServiceError&) const = default;
};

// The payload of the body, or its failure. A "code" counts only as an integer within the signed
// 64-bit range; a fractional one, a larger one, a text or none leaves the body unchanged as the
// payload. Code 0 gives "data" (null when missing).
std::expected<base::Json, ServiceError> parse_service_error(base::Json body);

}  // namespace agent::app
