// The reply envelope of every workbench request, and the error it carries on failure.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_fwd.hpp"

namespace agent {
struct AgentError;
}

namespace agent::app {

// The kinds of failure of a request, with their reply codes in this order: "not_found",
// "bad_request", "auth_error", "corrupt_store", "agent_error", "io_error", "json_error".
enum class AppErrorKind : std::uint8_t { NotFound, BadRequest, Auth, CorruptStore, Agent, Io, Json };

struct AppError {
  AppErrorKind kind = AppErrorKind::Agent;
  std::string text;  // the detail; for Io and Json the system's or the reader's own error text

  bool operator==(const AppError&) const = default;
};

template <class T>
using AppResult = std::expected<T, AppError>;

std::string_view app_error_code(AppErrorKind kind);

// "not found: ", "bad request: ", "corrupt store: " or "agent error: " before the text; the text
// alone for Auth, Io and Json.
std::string app_error_display(const AppError& error);

// {"ok","data","error"}: "data" only when the reply holds a value (null included), "error" only
// when it holds an error, as {"code","message"} with the error's display text.
struct AppReply {
  bool ok = false;
  std::optional<base::Json> data;
  std::optional<AppError> error;

  static AppReply success(base::Json data) { return AppReply{true, std::move(data), std::nullopt}; }
  static AppReply failure(AppError error) { return AppReply{false, std::nullopt, std::move(error)}; }
};

// The request error for an agent that cannot be built: kind Agent, with the build error's display
// text ("model error: …", "agent not configured: …" or the inner text).
AppError agent_build_error(const AgentError& error);

// Appends the reply as compact JSON, with no line end; texts stay UTF-8, never escaped.
void serialize_app_reply(std::string& out, const AppReply& reply);

}  // namespace agent::app
