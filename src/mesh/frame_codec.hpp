// Encoders and decoders of the frame and the RPC records. The record types
// are in mesh/records.hpp.
#pragma once

#include <expected>
#include <string>

#include "base/bytes.hpp"
#include "mesh/decode_error.hpp"

namespace quorvel::v1 {
class Command;
class CommandResult;
class Grant;
class Gram;
}  // namespace quorvel::v1

namespace mesh {

using quorvel::v1::Command;
using quorvel::v1::CommandResult;
using quorvel::v1::Gram;
using quorvel::v1::Grant;

base::Bytes encode_gram(const Gram& gram);
// After its length as 4 bytes, big-endian: a gram as a stream carries it.
base::Bytes encode_gram_framed(const Gram& gram);
Decoded<Gram> decode_gram(base::ByteView bytes);
// The same into `gram` (replacing what it held), which may belong to an arena.
std::expected<void, DecodeError> decode_gram_into(base::ByteView bytes, Gram& gram);

base::Bytes encode_command(const Command& command);
// The same bytes in place of what `out` held: a call frame's payload value, without a copy.
void encode_command_to(const Command& command, std::string& out);
Decoded<Command> decode_command(base::ByteView bytes);

Decoded<CommandResult> decode_command_result(base::ByteView bytes);

Decoded<Grant> decode_grant(base::ByteView bytes);

}  // namespace mesh
