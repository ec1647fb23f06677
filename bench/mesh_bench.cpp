// Frame encode and decode throughput, in frames per second.
#include <benchmark/benchmark.h>

#include <string>

#include "mesh/frame_codec.hpp"
#include "mesh/identity_codec.hpp"
#include "mesh/records.hpp"

namespace mesh_bench {

// A direct text message with a ~200-byte body, as a message send builds it.
mesh::Gram text_frame() {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(quorvel::v1::DirectMessage);
  gram.set_gram_id(4711);
  // Ids and the crc are fixed fills of 32 bytes, so each run encodes a frame of the same size and
  // content.
  gram.set_sender(std::string(32, '\x11'));
  gram.set_receiver(std::string(32, '\x22'));
  gram.set_timestamp_ms(1700000000000);
  gram.mutable_payload()->set_type_url("quorvel.v1/text");
  std::string body;
  while (body.size() < 200) body += "你好, mesh! The quick brown fox jumps over the lazy dog. ";
  // One phrase is 59 bytes in UTF-8, so the loop stops at four copies, 236 bytes. The cut at 200
  // falls 23 bytes into the fourth copy, right after "The quick", and so splits no multi-byte
  // character; a new phrase or length needs this checked again.
  body.resize(200);
  gram.mutable_payload()->set_value(body);
  gram.set_crc(std::string(32, '\x33'));
  return gram;
}

// A directory registration, as an RPC call sends it.
mesh::Command register_command() {
  mesh::Entity entity;
  entity.set_entity_id(std::string(32, '\x11'));
  entity.set_kind("person");
  entity.set_display_name("Alice");
  entity.add_capabilities(1);
  entity.add_capabilities(2);
  mesh::PersonProfile profile;
  profile.set_bio("hello");
  profile.set_locale("zh-CN");
  entity.mutable_profile()->set_type_url("quorvel.v1/person");
  // The messages nest as encoded bytes: the profile goes into the entity, the entity into the
  // command, and the command into the frame. Each must be complete before it is encoded, since a
  // later change would not reach the outer one.
  const base::Bytes profile_bytes = mesh::encode_person_profile(profile);
  entity.mutable_profile()->set_value(std::string(profile_bytes.begin(), profile_bytes.end()));
  entity.set_updated_at(1700000000000);

  mesh::Command command;
  command.set_method("directory.register");
  command.mutable_params()->set_type_url("quorvel.v1.Entity");
  const base::Bytes entity_bytes = mesh::encode_entity(entity);
  command.mutable_params()->set_value(std::string(entity_bytes.begin(), entity_bytes.end()));
  command.set_correlation_id(1);
  command.set_timeout_ms(10000);
  return command;
}

// Takes the command already encoded and, unlike text_frame, sets neither receiver nor crc.
mesh::Gram rpc_frame(const base::Bytes& command_bytes) {
  mesh::Gram gram;
  gram.set_version(1);
  gram.set_kind(quorvel::v1::RpcRequest);
  gram.set_gram_id(1);
  gram.set_sender(std::string(32, '\x11'));
  gram.set_timestamp_ms(1700000000000);
  gram.mutable_payload()->set_type_url("quorvel.v1.Command");
  gram.mutable_payload()->set_value(std::string(command_bytes.begin(), command_bytes.end()));
  return gram;
}

void BM_TextFrameEncode(benchmark::State& state) {
  // Built once before the loop, so that only the encoding is timed.
  const mesh::Gram gram = text_frame();
  for (auto _ : state) {
    base::Bytes bytes = mesh::encode_gram(gram);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TextFrameDecode(benchmark::State& state) {
  const base::Bytes bytes = mesh::encode_gram(text_frame());
  for (auto _ : state) {
    auto gram = mesh::decode_gram(bytes);
    if (!gram) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(gram);
  }
  // One frame per iteration, which makes the reported items per second frames per second.
  state.SetItemsProcessed(state.iterations());
}

// Encoding the command and the frame that carries it.
void BM_RpcFrameEncode(benchmark::State& state) {
  const mesh::Command command = register_command();
  // This first encoding only gives the frame its initial payload; the loop replaces it in every
  // iteration.
  mesh::Gram gram = rpc_frame(mesh::encode_command(command));
  for (auto _ : state) {
    base::Bytes command_bytes = mesh::encode_command(command);
    // Replaces the payload value alone: the other fields keep what rpc_frame set. The time thus
    // covers two encodings and this copy, but counts as one item.
    gram.mutable_payload()->mutable_value()->assign(command_bytes.begin(), command_bytes.end());
    base::Bytes bytes = mesh::encode_gram(gram);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetItemsProcessed(state.iterations());
}

// Decoding the frame and the command in its payload.
void BM_RpcFrameDecode(benchmark::State& state) {
  const base::Bytes bytes = mesh::encode_gram(rpc_frame(mesh::encode_command(register_command())));
  for (auto _ : state) {
    auto gram = mesh::decode_gram(bytes);
    if (!gram) {
      state.SkipWithError("frame decode failed");
      // Without leaving the loop here, the next statement would read the payload of a frame that
      // does not exist.
      break;
    }
    auto command = mesh::decode_command(base::as_bytes(gram->payload().value()));
    if (!command) state.SkipWithError("command decode failed");
    benchmark::DoNotOptimize(command);
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace mesh_bench

// Registered under the qualified name, so the reported names begin with "mesh_bench::"; a filter
// anchored at "^BM_" matches none of them.
BENCHMARK(mesh_bench::BM_TextFrameEncode);
BENCHMARK(mesh_bench::BM_TextFrameDecode);
BENCHMARK(mesh_bench::BM_RpcFrameEncode);
BENCHMARK(mesh_bench::BM_RpcFrameDecode);

BENCHMARK_MAIN();
