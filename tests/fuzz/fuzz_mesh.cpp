// The mesh record check and decoders on any bytes, for every record of the schema: the check
// never passes what the protobuf parser then refuses, a decoded record written again decodes to
// the same record, and the typed decoders (which add their own steps) and the signature checks
// take any record.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_check.hpp"
#include "mesh/frame_codec.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/record_codec.hpp"
#include "mesh/records.hpp"
#include "mesh/signed_payload.hpp"
#include "mesh/social_codec.hpp"

namespace {

// Takes the top-level messages of each .proto file that declares one of these three types, so a
// record added to such a file is fuzzed without a change here. The descriptors belong to
// protobuf's generated pool, so the raw pointers may be kept in a static table.
std::vector<const google::protobuf::Descriptor*> all_records() {
  std::vector<const google::protobuf::Descriptor*> out;
  for (const auto* file : {mesh::Gram::descriptor()->file(), mesh::Entity::descriptor()->file(),
                           mesh::GroupList::descriptor()->file()}) {
    for (int i = 0; i < file->message_type_count(); ++i) out.push_back(file->message_type(i));
  }
  return out;
}

// Runs on the bytes whatever record the first byte picked. Results are dropped: what counts is
// that no call crashes, and that the follow-up steps meet whatever a decoder lets through.
void typed_decoders(base::ByteView bytes) {
  if (auto gram = mesh::decode_gram(bytes)) (void)mesh::gram_kind(*gram);
  (void)mesh::decode_command(bytes);
  (void)mesh::decode_command_result(bytes);
  if (auto grant = mesh::decode_grant(bytes)) (void)mesh::grant_signing_bytes(*grant);
  (void)mesh::decode_entity_list(bytes);
  if (auto person = mesh::decode_person_profile(bytes)) (void)mesh::encode_person_profile(*person);
  (void)mesh::decode_inference_profile(bytes);
  if (auto cert = mesh::decode_device_cert(bytes)) {
    (void)mesh::verify_device_cert(*cert);
    (void)mesh::encode_devcert_payload(*cert);
  }
  (void)mesh::decode_device_list(bytes);
  (void)mesh::decode_name_record(bytes);
  (void)mesh::decode_name_list(bytes);
  // A fixed clock keeps a saved input on the same path in each run.
  if (auto invite = mesh::decode_invite(bytes)) (void)mesh::verify_invite(*invite, 1'700'000'000'000);
  (void)mesh::decode_group_list(bytes);
  (void)mesh::decode_channel_list(bytes);
  (void)mesh::decode_channel_log(bytes);
  (void)mesh::decode_read_marker(bytes);
  (void)mesh::decode_read_marker_list(bytes);
  (void)mesh::decode_blob_ref(bytes);
  (void)mesh::decode_blob_data(bytes);
  if (auto any = mesh::decode_record<mesh::Any>(bytes)) {
    (void)mesh::unpack_payload<mesh::PersonProfile>(*any, "person");
    (void)mesh::unpack_payload<mesh::InferenceProfile>(*any, "model.llm");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<const google::protobuf::Descriptor*> records = all_records();
  // Without this, data[0] would read past the input and size - 1 would wrap round. One byte is
  // enough: it decodes an empty wire form.
  if (size == 0) return 0;
  // The first byte picks the record; the rest is its wire form.
  const google::protobuf::Descriptor* type = records[data[0] % records.size()];
  const base::ByteView bytes(data + 1, size - 1);
  // The factory owns the prototype; New() hands over a fresh message that the caller must delete.
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  std::unique_ptr<google::protobuf::Message> record(prototype->New());
  auto decoded = mesh::decode_record_into(bytes, *record);
  if (decoded) {
    // The two encodings are compared with each other, not with the input, because one record can
    // have several wire forms.
    const base::Bytes written = mesh::encode_record(*record);
    std::unique_ptr<google::protobuf::Message> again(prototype->New());
    fuzz::require(mesh::decode_record_into(written, *again).has_value(), "a written record decodes");
    fuzz::require(mesh::encode_record(*again) == written, "a written record decodes to itself");
  } else {
    // Matched by exact text: if the decoder's wording changes, change it here too, or this check
    // no longer catches anything.
    fuzz::require(decoded.error().description != "message rejected by the protobuf parser",
                  "the check passes only what the parser reads");
  }
  typed_decoders(bytes);
  return 0;
}
