/*
 * Turns the text of a page call into a command and its argument text, and builds the JSON answers
 * and event script that go back. IpcReply formats nothing itself: its methods build the text with
 * the ipc_ functions here and pass it to the shared State, which delivers the first answer and
 * drops later ones.
 */
#include "shell/ipc_protocol.hpp"

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"

namespace shell {

base::Result<IpcRequest> parse_ipc_request(std::string_view text) {
  // The strict reader bounds the nesting before anything recurses over the page's value
  // (writing "a" back below, comparing, copying).
  auto read = base::parse_json_text(text, &base::decode_json_value);
  if (!read) return base::fail("malformed IPC message: " + read.error().display(), base::ErrorKind::Parse);
  const base::Json& doc = *read;
  if (!doc.is_object()) {
    return base::fail("malformed IPC message", base::ErrorKind::Parse);
  }
  auto command = doc.find("c");
  if (command == doc.end() || !command->is_string()) {
    return base::fail("malformed IPC message: no command", base::ErrorKind::Parse);
  }
  IpcRequest request;
  request.command = command->get<std::string>();
  auto args = doc.find("a");
  request.args_json = args == doc.end() ? "null" : args->dump();
  return request;
}

std::string ipc_ok(const base::Json& value) { return ipc_ok_raw(value.dump()); }

// The value is pasted in unchecked, so it must be one complete JSON value: "3" gives
// {"ok":true,"v":3}, while empty text would give {"ok":true,"v":}, which is not JSON.
std::string ipc_ok_raw(std::string_view value_json) {
  std::string out = R"({"ok":true,"v":)";
  out += value_json;
  out += '}';
  return out;
}

std::string ipc_error(std::string_view text) {
  base::Json answer = base::Json::object();
  answer["ok"] = false;
  answer["e"] = std::string(text);
  // Error text may hold bytes that are not UTF-8; dump() throws on them by default, while replace
  // writes U+FFFD in their place.
  return answer.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string emit_script(std::string_view name, const base::Json& payload) {
  constexpr auto kReplace = nlohmann::detail::error_handler_t::replace;
  std::string quoted = base::Json(std::string(name)).dump(-1, ' ', false, kReplace);
  // The leading test drops the event when the page has no bridge object. Name "tick" with payload
  // {"n":1} gives window.__QV__&&window.__QV__._emit("tick",{"n":1}).
  std::string out = "window.__QV__&&window.__QV__._emit(";
  out += quoted;
  out += ',';
  out += payload.dump(-1, ' ', false, kReplace);
  out += ')';
  return out;
}

IpcReply::IpcReply(std::shared_ptr<State> state) : state_(std::move(state)) {}
void IpcReply::ok(const base::Json& value) const { state_->finish(ipc_ok(value)); }
void IpcReply::ok_raw(std::string value_json) const { state_->finish(ipc_ok_raw(value_json)); }
void IpcReply::error(std::string_view text) const { state_->finish(ipc_error(text)); }

}  // namespace shell
