// The registry of form cards that wait for the user: the waiting turn files the card, the workbench
// lists the pending cards, submits the user's values or dismisses a card.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "agent/core/form_records.hpp"
#include "agent/core/pending_table.hpp"

namespace agent {

// What the workbench submits for a card: an object, or an array of the members in this order.
struct FormPayload {
  std::string outcome = "submitted";  // or "rejected": the card goes back to the model
  Json values = Json::object();       // always an object
  std::vector<std::string> changed;
  std::vector<std::uint64_t> removed_rows;
  std::string remark;
  std::string message;

  bool operator==(const FormPayload&) const = default;
};

const base::json::RecordSpec& json_spec(std::type_identity<FormPayload>);

// The payload read from a request's value; a member of the wrong type makes it unreadable.
base::JsonResult<FormPayload> decode_form_payload(const Json& value);

// The result object handed to the model: outcome, values, changed, removed_rows, then remark when
// not empty, then message when the outcome is exactly "rejected".
Json form_result_object(const FormPayload& payload);

using FormReply = InteractionReply;
using PendingFormGuard = PendingGuard;

struct PendingFormWait {
  std::string request_id;
  ReplyReceiver reply;
  PendingFormGuard guard;
};

// A shared handle: copies reach the same entries. Attended exactly when it has a time-out.
class PendingForms {
 public:
  PendingForms();  // unattended, no time-out
  static PendingForms with_timeout(std::chrono::nanoseconds timeout);

  std::optional<std::chrono::nanoseconds> timeout() const { return timeout_; }
  bool attended() const { return timeout_.has_value(); }

  PendingFormWait register_form(std::string session_id, FormSpec form) const;
  bool has_pending(std::string_view session_id) const;
  // False for an empty or foreign session (the latter also writes a line to standard error), an
  // unknown request, or a waiting side that has gone (the entry goes all the same).
  bool submit(const std::string& request_id, FormPayload payload, std::string_view session_id) const;
  bool dismiss(const std::string& request_id, std::string_view session_id) const;
  std::vector<PendingFormInfo> list(const std::optional<std::string>& session_id = std::nullopt) const;

 private:
  friend struct PendingAccess;
  using Table = PendingTable<FormSpec>;
  std::shared_ptr<Table> table_;
  std::optional<std::chrono::nanoseconds> timeout_;
};

// The workbench's submission: reads the payload (a bad one writes a line to standard error and
// gives false without touching the registry), then submits it.
bool submit_form_payload(const PendingForms& registry, const std::string& request_id, const Json& payload,
                         std::string_view session_id);

// Waits for the reply to a filed card, at most `timeout`; a time-out takes the card out.
boost::asio::awaitable<InteractionOutcome> await_form(PendingFormWait& wait,
                                                      std::optional<std::chrono::nanoseconds> timeout);

}  // namespace agent
