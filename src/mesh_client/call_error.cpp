/*
 * Converts between call errors and base errors. A time-out keeps its kind in both directions,
 * while any other base error comes back from a round trip as kind Other with its text.
 */
#include "mesh_client/call_error.hpp"

namespace mesh_client {

std::string fmt_call_error(const CallError& error) {
  return error.kind == CallError::Kind::Timeout ? std::string("call timed out") : error.text;
}

base::Error call_error_text(const CallError& error) {
  return base::Error(
      error.kind == CallError::Kind::Timeout ? base::ErrorKind::Timeout : base::ErrorKind::Other,
      fmt_call_error(error));
}

CallError call_error_of(const base::Error& error) {
  if (error.kind == base::ErrorKind::Timeout) return CallError::timeout();
  return CallError::from_text(error.message);
}

}  // namespace mesh_client
