// Encoders and decoders of the directory, device, naming and invite records.
// The record types are in mesh/records.hpp.
#pragma once

#include "base/bytes.hpp"
#include "mesh/decode_error.hpp"

namespace quorvel::v1 {
// Names alone are enough for the declarations below, which keeps the generated protobuf headers
// out of this one. Code that creates a record or reads its fields needs mesh/records.hpp as well.
class DeviceCert;
class DeviceList;
class DeviceRevoke;
class DirectoryQuery;
class Entity;
class EntityList;
class InferenceProfile;
class Invite;
class NameList;
class NameOp;
class NameQuery;
class NameRecord;
class PersonProfile;
}  // namespace quorvel::v1

namespace mesh {

using quorvel::v1::DeviceCert;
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

// Attributes are written as they stand, repeated keys included, because merging takes place on
// decoding.
base::Bytes encode_entity(const Entity& entity);
// Each entity's attributes hold one entry per key (the last value received).
Decoded<EntityList> decode_entity_list(base::ByteView bytes);

base::Bytes encode_person_profile(const PersonProfile& profile);
Decoded<PersonProfile> decode_person_profile(base::ByteView bytes);
// The bytes do not say which record they hold; for a profile in an Any, unpack_payload compares
// the type URL first.
Decoded<InferenceProfile> decode_inference_profile(base::ByteView bytes);

base::Bytes encode_directory_query(const DirectoryQuery& query);

base::Bytes encode_device_cert(const DeviceCert& cert);
// Success means a well-formed record and no more: verify_device_cert judges the keys, the role and
// the signature.
Decoded<DeviceCert> decode_device_cert(base::ByteView bytes);
base::Bytes encode_device_revoke(const DeviceRevoke& revoke);
Decoded<DeviceList> decode_device_list(base::ByteView bytes);

Decoded<NameRecord> decode_name_record(base::ByteView bytes);
Decoded<NameList> decode_name_list(base::ByteView bytes);
base::Bytes encode_name_op(const NameOp& op);
base::Bytes encode_name_query(const NameQuery& query);

base::Bytes encode_invite(const Invite& invite);
// An expired or wrongly signed invite still decodes; verify_invite rejects it.
Decoded<Invite> decode_invite(base::ByteView bytes);

}  // namespace mesh
