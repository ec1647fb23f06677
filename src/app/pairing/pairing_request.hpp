// The new device's pairing commands: pair_request (push, with the account's password),
// pair_ticket (migration string) and pair_cancel, over a temporary connection to the account's
// home node (temporary_link.hpp).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

#include "app/pairing/pairing_flow.hpp"
#include "app/pairing/temporary_link.hpp"
#include "base/result.hpp"
#include "crypto/secret_key.hpp"

namespace app::pairing {

inline constexpr const char* kInboxTakenText = "inbox 已被占用";

struct PairRequestArgs {
  std::string local;
  std::string domain;
  std::optional<std::string> password;  // present for pair_request
  std::string registry;
  std::string device;
  NodeRoutes routes;  // how the home node is found by its key
};

// What the commands work with. The vault must already be unlocked (the command layer runs the
// device vault's automatic unlock first), so that a grant can be sealed when it arrives.
struct NewDevicePairing {
  FlowContext flow;
  TemporaryLinkOpener& opener;
  PairEventSink& events;
  boost::asio::any_io_executor executor;  // runs the waiting task
};

// Answers the JSON text {"rid"}, {"rid","ticket"} or {"have":true,"user"}; on any failure the
// slot is left as it was and the temporary connection is closed.
boost::asio::awaitable<base::Result<std::string>> request_pairing(NewDevicePairing& pairing,
                                                                  PairRequestArgs args);

// pair_cancel: releases the pending pairing, if any; nothing is sent.
void pair_cancel(NewDevicePairing& pairing);

}  // namespace app::pairing
