/*
 * Maps request errors to a code and a message, and writes the reply envelope around them.
 * serialize_app_reply draws on both mappings, so a failure carries a fixed code for programs
 * beside a text for people.
 */
#include "agent/app/core/app_reply.hpp"

#include "agent/core/agent.hpp"
#include "base/json_writer.hpp"

namespace agent::app {

std::string_view app_error_code(AppErrorKind kind) {
  static constexpr std::string_view kCodes[] = {"not_found",   "bad_request", "auth_error", "corrupt_store",
                                                "agent_error", "io_error",    "json_error"};
  // The kind is used as an index with no range check, so the table must follow the enum's order:
  // CorruptStore is 3 and gives "corrupt_store". A new kind needs its code at the same position.
  return kCodes[static_cast<std::size_t>(kind)];
}

AppError agent_build_error(const AgentError& error) { return AppError{AppErrorKind::Agent, error.display()}; }

std::string app_error_display(const AppError& error) {
  switch (error.kind) {
    case AppErrorKind::NotFound:
      return "not found: " + error.text;
    case AppErrorKind::BadRequest:
      return "bad request: " + error.text;
    case AppErrorKind::CorruptStore:
      return "corrupt store: " + error.text;
    case AppErrorKind::Agent:
      return "agent error: " + error.text;
    case AppErrorKind::Auth:
    case AppErrorKind::Io:
    case AppErrorKind::Json:
      break;
  }
  return error.text;
}

// A NotFound failure with text "x" becomes {"ok":false,"error":{"code":"not_found","message":"not
// found: x"}}.
void serialize_app_reply(std::string& out, const AppReply& reply) {
  base::JsonWriter w(out);
  w.begin_object();
  w.key("ok");
  w.boolean(reply.ok);
  if (reply.data) {
    w.key("data");
    w.value(*reply.data);
  }
  if (reply.error) {
    w.key("error");
    w.begin_object();
    w.key("code");
    w.string(app_error_code(reply.error->kind));
    w.key("message");
    w.string(app_error_display(*reply.error));
    w.end_object();
  }
  w.end_object();
}

}  // namespace agent::app
