// The message format between the page and the back end: one JSON text per call,
// {"c": command, "a": args}, answered {"ok": true, "v": value} or {"ok": false, "e": text}.
#pragma once

#include <atomic>
#include <memory>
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

// Answers one page call exactly once, from any thread; an answer never given is sent
// as an error when the last copy goes away, so the page's promise always settles.
class IpcReply {
 public:
  // Where the answer goes (the window's script message reply). `finish` hands on the first
  // answer only; a state that ends unanswered gives "no answer" from its own destructor.
  struct State {
    virtual ~State() = default;
    void finish(std::string text) {
      if (!answered_.exchange(true)) deliver(std::move(text));
    }

   protected:
    virtual void deliver(std::string text) = 0;

   private:
    std::atomic<bool> answered_{false};
  };
  explicit IpcReply(std::shared_ptr<State> state);
  void ok(const base::Json& value) const;
  void ok_raw(std::string value_json) const;
  void error(std::string_view text) const;

 private:
  std::shared_ptr<State> state_;
};

// The script that hands one event to the page's bridge: __QV__._emit(name, payload).
// The name and the payload are written as JSON, so neither can break out of the call.
std::string emit_script(std::string_view name, const base::Json& payload);

}  // namespace shell
