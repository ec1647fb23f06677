// The message format between the page and the back end: one JSON text per call,
// {"c": command, "a": args}, answered {"ok": true, "v": value} or {"ok": false, "e": text}.
#pragma once

#include <string>
#include <string_view>

#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace shell {

struct IpcRequest {
  std::string command;
  std::string args_json;  // the "a" member as compact JSON text ("null" when absent)
};

// Reads one call from the page with the strict JSON reader (arrays and objects nest at most
// 127 deep). An error when the text is not a JSON object with a string "c" (the reader's own
// text when it is no JSON it accepts); an absent "a" reads as null.
base::Result<IpcRequest> parse_ipc_request(std::string_view text);

// The answer texts for the page.
std::string ipc_ok(const base::Json& value);
std::string ipc_ok_raw(std::string_view value_json);  // value already compact JSON text
std::string ipc_error(std::string_view text);

// The script that hands one event to the page's bridge: __QV__._emit(name, payload).
// The name and the payload are written as JSON, so neither can break out of the call.
std::string emit_script(std::string_view name, const base::Json& payload);

}  // namespace shell
