/*
 * Describes BusEvent once as a JSON record and encodes messages through that description onto the
 * end of a caller's string.
 */
#include "agent/app/sessions/bus_event.hpp"

#include "base/json_record.hpp"

namespace agent::app {

namespace json = base::json;

const json::RecordSpec& json_spec(std::type_identity<BusEvent>) {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid; concurrent first calls wait for one initialisation.
  static const json::RecordSpec spec =
      json::record<BusEvent>("BusEvent",
                             {
                                 json::field("session_id", &BusEvent::session_id),
                                 json::field("parent", &BusEvent::parent),
                                 json::field("topic", &BusEvent::topic).omit_if_default(),
                                 json::field("event", &BusEvent::event),
                             })
          .no_array_form();
  return spec;
}

void serialize_bus_event(std::string& out, const BusEvent& message) {
  base::JsonWriter writer(out);
  json::encode(writer, message);
}

}  // namespace agent::app
