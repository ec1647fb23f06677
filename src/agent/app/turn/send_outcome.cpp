/*
 * Maps SendOutcome to JSON through one record spec that ties each key to its member;
 * send_outcome_value is the plain call on top of it.
 */
#include "agent/app/turn/send_outcome.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<SendOutcome>) {
  // Built on the first call and shared by later ones, which hand out a reference to it. An outcome
  // whose `plan_mode` is unset gets no such key.
  static const json::RecordSpec spec = json::record<SendOutcome>(
      "SendOutcome", {
                         json::field("session_id", &SendOutcome::session_id),
                         json::field("turn", &SendOutcome::turn),
                         json::field("reason", &SendOutcome::reason),
                         json::field("steps", &SendOutcome::steps),
                         json::field("final_text", &SendOutcome::final_text),
                         json::field("new_events", &SendOutcome::new_events),
                         json::field("plan_mode", &SendOutcome::plan_mode).omit_if_default(),
                     });
  return spec;
}

Json send_outcome_value(const SendOutcome& outcome) { return json::to_value(outcome); }

}  // namespace agent::app
