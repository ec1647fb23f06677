// The page's messages on any bytes: the request parser either refuses with its error or gives a
// command and an argument text that the argument extraction of every command then reads without
// fault; extraction of the arguments of the named command agrees with extraction from the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/ipc/command_args.hpp"
#include "app/ipc/command_table.hpp"
#include "base/json_reader.hpp"
#include "fuzz_check.hpp"
#include "shell/ipc_protocol.hpp"

namespace {

// Reads every argument the command declares, as its body would.
void read_all(const app::ipc::CommandArgs& args, const app::ipc::CommandSpec& spec) {
  using app::ipc::ArgKind;
  for (const app::ipc::ArgSpec& arg : spec.args) {
    switch (arg.kind) {
      case ArgKind::Text:
        (void)args.text(arg.key);
        break;
      case ArgKind::OptText:
        (void)args.opt_text(arg.key);
        break;
      case ArgKind::TextList:
        (void)args.texts(arg.key);
        break;
      case ArgKind::Bool:
        (void)args.flag(arg.key);
        break;
      case ArgKind::OptBool:
        (void)args.opt_flag(arg.key);
        break;
      case ArgKind::U32:
        (void)args.u32(arg.key);
        break;
      case ArgKind::I64:
        (void)args.i64(arg.key);
        break;
      case ArgKind::U64:
        (void)args.u64(arg.key);
        break;
      case ArgKind::GramId:
        (void)args.gram_id(arg.key);
        break;
      case ArgKind::Value:
      case ArgKind::Record:
      case ArgKind::OptList:
        (void)args.json(arg.key).dump();
        break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = shell::parse_ipc_request(text);
  if (!request) {
    fuzz::require(request.error().message.starts_with("malformed IPC message"), "refusal text");
  } else {
    auto args = base::parse_json_text(request->args_json, &base::decode_json_value);
    fuzz::require(args.has_value(), "the argument text is JSON");
    if (const app::ipc::CommandSpec* spec = app::ipc::find_command(request->command)) {
      if (auto extracted = app::ipc::extract_args(*spec, request->args_json)) read_all(*extracted, *spec);
    }
  }
  // The whole input as the arguments of one command (chosen by the length).
  const auto table = app::ipc::command_table();
  const app::ipc::CommandSpec& spec = table[size % table.size()];
  if (auto extracted = app::ipc::extract_args(spec, text)) {
    read_all(*extracted, spec);
  } else {
    fuzz::require(extracted.error().message.starts_with("invalid args `"), "argument error text");
  }
  return 0;
}
