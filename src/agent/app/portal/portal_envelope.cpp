#include "agent/app/portal/portal_envelope.hpp"

#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace agent::app {

namespace portal_envelope_detail {

// The member "code" when it is an integer of the signed 64-bit range.
std::optional<std::int64_t> envelope_code(const base::Json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("code");
  if (it == body.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

}  // namespace portal_envelope_detail

std::expected<base::Json, ServiceError> parse_service_error(base::Json body) {
  const auto code = portal_envelope_detail::envelope_code(body);
  if (!code) return body;
  if (*code == 0) {
    const auto data = body.find("data");
    if (data == body.end()) return base::Json(nullptr);
    return std::move(*data);
  }
  const auto msg = body.find("msg");
  std::string message =
      msg != body.end() && msg->is_string() ? msg->get<std::string>() : kEnvelopeWithoutMessage;
  return std::unexpected(ServiceError{*code, std::move(message)});
}

}  // namespace agent::app
