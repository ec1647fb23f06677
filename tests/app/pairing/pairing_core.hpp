// An application core for the pairing tests: an unlocked vault, the pairing commands and the
// page's pairing events; `admin` gives it an identity of its own. Connections open at once
// (a short start gate).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/ipc/app_core.hpp"
#include "app/ipc/pairing_bindings.hpp"

namespace pairing_test {

inline app::connection::Timings short_gate() {
  app::connection::Timings t;
  t.start_gate = std::chrono::milliseconds(200);
  return t;
}

class PairingCore : public ipc_test::AppCore {
 public:
  PairingCore(base::Runtime& runtime, bool admin)
      : AppCore(runtime, ipc_test::CoreOptions{.with_identity = admin, .timings = short_gate()}) {
    auto registered =
        app::ipc::register_pairing_commands(dispatcher(), services(), runtime.blocking_executor());
    if (!registered) throw std::runtime_error(registered.error().message);
  }

  nlohmann::ordered_json wait_pair(const std::string& type, const std::string& rid) {
    return wait_event("pair://event", [&](const nlohmann::ordered_json& e) {
      return e.value("type", "") == type && e.value("rid", "") == rid;
    });
  }

  // Whether `count` events of `type` for `rid` came within the limit.
  bool wait_pair_count(const std::string& type, const std::string& rid, std::size_t count) {
    return wait_events([&](const std::vector<Event>& events) {
      return static_cast<std::size_t>(std::ranges::count_if(events, [&](const Event& event) {
               return event.first == "pair://event" && event.second.value("type", "") == type &&
                      event.second.value("rid", "") == rid;
             })) >= count;
    });
  }

  bool saw_pair(const std::string& type) {
    return std::ranges::any_of(events(), [&](const Event& event) {
      return event.first == "pair://event" && event.second.value("type", "") == type;
    });
  }
};

}  // namespace pairing_test
