/*
 * Ties the directory, device, naming and invite records to the shared record codec, which checks
 * the wire form before it parses. Entity lists alone get a further step, the merging of repeated
 * attribute keys. Signatures and expiry are not judged here; signed_payload.cpp does that on the
 * decoded records.
 */
#include "mesh/identity_codec.hpp"

#include "mesh/record_codec.hpp"
#include "mesh/records.hpp"

namespace mesh {

base::Bytes encode_entity(const Entity& entity) { return encode_record(entity); }

Decoded<EntityList> decode_entity_list(base::ByteView bytes) {
  auto list = decode_record<EntityList>(bytes);
  if (list) {
    // The parse keeps repeated entries as they arrive, so a key sent twice would otherwise stay
    // twice: a=1, b=2, a=3 becomes a=3, b=2.
    for (Entity& entity : *list->mutable_entities()) collapse_entries(*entity.mutable_attributes());
  }
  return list;
}

base::Bytes encode_person_profile(const PersonProfile& profile) { return encode_record(profile); }
Decoded<PersonProfile> decode_person_profile(base::ByteView bytes) {
  return decode_record<PersonProfile>(bytes);
}
// unpack_payload passes this decoder on and runs it after the type URL has matched.
Decoded<InferenceProfile> decode_inference_profile(base::ByteView bytes) {
  return decode_record<InferenceProfile>(bytes);
}

base::Bytes encode_directory_query(const DirectoryQuery& query) { return encode_record(query); }

base::Bytes encode_device_cert(const DeviceCert& cert) { return encode_record(cert); }
Decoded<DeviceCert> decode_device_cert(base::ByteView bytes) { return decode_record<DeviceCert>(bytes); }
base::Bytes encode_device_revoke(const DeviceRevoke& revoke) { return encode_record(revoke); }
Decoded<DeviceList> decode_device_list(base::ByteView bytes) { return decode_record<DeviceList>(bytes); }

Decoded<NameRecord> decode_name_record(base::ByteView bytes) { return decode_record<NameRecord>(bytes); }
Decoded<NameList> decode_name_list(base::ByteView bytes) { return decode_record<NameList>(bytes); }
base::Bytes encode_name_op(const NameOp& op) { return encode_record(op); }
base::Bytes encode_name_query(const NameQuery& query) { return encode_record(query); }

base::Bytes encode_invite(const Invite& invite) { return encode_record(invite); }
Decoded<Invite> decode_invite(base::ByteView bytes) { return decode_record<Invite>(bytes); }

}  // namespace mesh
