#include "mesh_client/call_error.hpp"

namespace mesh_client {

std::string fmt_call_error(const CallError& error) {
  return error.kind == CallError::Kind::Timeout ? std::string("call timed out") : error.text;
}

}  // namespace mesh_client
