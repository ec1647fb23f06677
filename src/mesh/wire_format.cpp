/*
 * Stateless lookups that tie schema types to wire types and give wire types their names in failure
 * texts.
 */
#include "mesh/wire_format.hpp"

#include <google/protobuf/descriptor.h>

#include "mesh_identity.pb.h"

namespace mesh::wire {

std::string_view wire_type_name(WireType type) {
  switch (type) {
    case WireType::Varint:
      return "Varint";
    case WireType::SixtyFourBit:
      return "SixtyFourBit";
    case WireType::LengthDelimited:
      return "LengthDelimited";
    case WireType::StartGroup:
      return "StartGroup";
    case WireType::EndGroup:
      return "EndGroup";
    case WireType::ThirtyTwoBit:
      return "ThirtyTwoBit";
  }
  // Reached only by a value outside the enum, which the checker's key reading refuses before it
  // casts.
  return "Varint";
}

WireType field_wire_type(const google::protobuf::FieldDescriptor& field) {
  using google::protobuf::FieldDescriptor;
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return WireType::SixtyFourBit;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return WireType::ThirtyTwoBit;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return WireType::LengthDelimited;
    case FieldDescriptor::TYPE_GROUP:
      return WireType::StartGroup;
    // The plain and zigzag integers, bool and enum all land here, being written as varints.
    default:
      return WireType::Varint;
  }
}

bool is_map_entry(const google::protobuf::Descriptor& type) {
  // Compares descriptor identity, not names: a like-named type from another descriptor pool would
  // not count as a map entry.
  return &type == quorvel::v1::StringMapEntry::descriptor();
}

}  // namespace mesh::wire
