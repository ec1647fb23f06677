// Light declarations of the JSON facility, for headers.
//
// The generic JSON value is nlohmann's ordered_json: an object keeps its keys in the order they
// were first inserted, and inserting a key again replaces the value in its first place. Numbers are
// kept as the reader found them: unsigned 64-bit for a non-negative integer, signed 64-bit for a
// negative one, a double for everything else.
//
// A header that declares a record's codec functions includes this file only; the description of the
// record (base/json_record.hpp) lives in the codec's .cpp file.
#pragma once

#include <type_traits>  // std::type_identity, the key of json_spec

#include <nlohmann/json_fwd.hpp>

#include "base/json_error.hpp"

namespace base {

using Json = nlohmann::ordered_json;

class JsonReader;
class JsonWriter;

enum class JsonLayout : unsigned char {
  Compact,  // no whitespace at all
  Pretty,   // one member or element per line, two spaces per level
};

namespace json {
struct ValueOps;
struct RecordSpec;
struct UnitEnumSpec;
struct TaggedEnumSpec;
struct UntaggedEnumSpec;
}  // namespace json

}  // namespace base
