// The failure of a record decode: what went wrong and where.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace mesh {

// One step of a failure's path: the record and the field being decoded.
struct FieldStep {
  std::string record;
  std::string field;
  bool operator==(const FieldStep&) const = default;
};

struct DecodeError {
  std::string description;
  // From the field where the failure happened outward to the top-level field.
  std::vector<FieldStep> path;

  // Adds the enclosing field as the failure travels outward.
  void push(std::string record, std::string field);

  // "failed to decode Protobuf message: " + "Record.field: " per step + description.
  std::string text() const;

  // The text as a parse error, for callers that pass it upward.
  base::Error to_error() const;

  bool operator==(const DecodeError&) const = default;
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

}  // namespace mesh
