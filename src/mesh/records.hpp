// The mesh records of package quorvel.v1, generated from proto/, and the
// accessors that give them their reading rules.
#pragma once

#include <string>
#include <string_view>

#include "mesh_frame.pb.h"
#include "mesh_identity.pb.h"
#include "mesh_social.pb.h"

namespace mesh {

using quorvel::v1::Any;
using quorvel::v1::Command;
using quorvel::v1::CommandResult;
using quorvel::v1::Gram;
using quorvel::v1::GramKind;
using quorvel::v1::Grant;

using quorvel::v1::DeviceCert;
using quorvel::v1::DeviceInfo;
using quorvel::v1::DeviceList;
using quorvel::v1::DeviceRevoke;
using quorvel::v1::DirectoryQuery;
using quorvel::v1::Entity;
using quorvel::v1::EntityList;
using quorvel::v1::InferenceProfile;
using quorvel::v1::Invite;
using quorvel::v1::NameList;
using quorvel::v1::NameOp;
using quorvel::v1::NameQuery;
using quorvel::v1::NameRecord;
using quorvel::v1::PersonProfile;
using quorvel::v1::StringMapEntry;

// The type URLs an entity's `profile` carries for the two typed profiles.
inline constexpr std::string_view kPersonProfileTypeUrl = "quorvel.v1/person";
inline constexpr std::string_view kInferenceProfileTypeUrl = "quorvel.v1/model.llm";

using quorvel::v1::BlobData;
using quorvel::v1::BlobPut;
using quorvel::v1::BlobRef;
using quorvel::v1::Channel;
using quorvel::v1::ChannelBackfillReq;
using quorvel::v1::ChannelList;
using quorvel::v1::ChannelLog;
using quorvel::v1::ChannelMsg;
using quorvel::v1::ChannelOp;
using quorvel::v1::ChannelPub;
using quorvel::v1::Group;
using quorvel::v1::GroupList;
using quorvel::v1::GroupOp;
using quorvel::v1::PubPolicy;
using quorvel::v1::ReadMarker;
using quorvel::v1::ReadMarkerList;

// The kind of a frame: one of the 24 valid kinds, anything else (negative
// numbers included) as Unspecified. gram.kind() keeps the number received.
GramKind gram_kind(const Gram& gram);

// A string-to-string map carried as repeated entries (wire-identical to a
// protobuf map, but an empty key or value is left out when written).
using StringMap = google::protobuf::RepeatedPtrField<StringMapEntry>;

// The value stored under key; when the key occurs more than once, the last.
const std::string* find_entry(const StringMap& map, std::string_view key);

// Sets key to value, replacing the value of an entry with that key.
void put_entry(StringMap& map, std::string key, std::string value);

// Leaves one entry per key, holding the value of its last occurrence, at the
// place of its first one. Decoders apply it so a repeated key replaces.
void collapse_entries(StringMap& map);

}  // namespace mesh
