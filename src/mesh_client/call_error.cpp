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

}  // namespace mesh_client
