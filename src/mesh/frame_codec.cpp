/*
 * Ties each frame and RPC record type to the shared record codec, so that every decode here passes
 * the strict wire check before the protobuf parse.
 */
#include "mesh/frame_codec.hpp"

#include "mesh/record_codec.hpp"
#include "mesh/records.hpp"

namespace mesh {

base::Bytes encode_gram(const Gram& gram) { return encode_record(gram); }
base::Bytes encode_gram_framed(const Gram& gram) { return encode_record_framed(gram); }
Decoded<Gram> decode_gram(base::ByteView bytes) { return decode_record<Gram>(bytes); }
// A failed wire check leaves gram as it was, but a failed parse may have cleared or partly filled
// it, so its content counts only after success.
std::expected<void, DecodeError> decode_gram_into(base::ByteView bytes, Gram& gram) {
  return decode_record_into(bytes, gram);
}

base::Bytes encode_command(const Command& command) { return encode_record(command); }
void encode_command_to(const Command& command, std::string& out) { encode_record_to(command, out); }
Decoded<Command> decode_command(base::ByteView bytes) { return decode_record<Command>(bytes); }

Decoded<CommandResult> decode_command_result(base::ByteView bytes) {
  return decode_record<CommandResult>(bytes);
}

Decoded<Grant> decode_grant(base::ByteView bytes) { return decode_record<Grant>(bytes); }

}  // namespace mesh
