/*
 * Gathers the path of a decode failure on its way outward and renders it as one line.
 */
#include "mesh/decode_error.hpp"

namespace mesh {

void DecodeError::push(std::string record, std::string field) {
  path.push_back(FieldStep{std::move(record), std::move(field)});
}

// Steps print innermost first: pushing A.x and then B.y gives "A.x: B.y: " before the description.
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const FieldStep& step : path) {
    out += step.record;
    out += '.';
    out += step.field;
    out += ": ";
  }
  out += description;
  return out;
}

base::Error DecodeError::to_error() const { return base::Error(base::ErrorKind::Parse, text()); }

}  // namespace mesh
