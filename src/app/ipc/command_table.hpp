// The vocabulary of the page's IPC commands: every name the window may invoke, with the kind of
// its body and the arguments it takes, in the order in which they are taken. A name outside this
// table is answered "Command <name> not found" by the shell.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace app::ipc {

// Where a command's body runs.
enum class CommandKind : std::uint8_t {
  Sync,    // in the order of arrival, before any later command starts
  Inline,  // as Sync; the four bodies that belong to the dispatcher itself
  Async,   // as a task on the asynchronous runtime; answers may come in any order
};

// The managed state a command takes under the key "state".
enum class ManagedState : std::uint8_t { None, AppState, Tray };

// What one keyed argument accepts (JSON null and an absent key give nothing for the optional
// kinds and fail for the others, except Value, which takes null as a value).
enum class ArgKind : std::uint8_t {
  Text,
  OptText,
  TextList,
  Bool,
  OptBool,
  U32,
  I64,
  U64,
  GramId,   // a frame id: an unsigned 64-bit number, as decimal digits in a string or as an integer
  Value,    // any JSON value, null included
  Record,   // a named record (or list of records), decoded by the command's owner
  OptList,  // an optional list of named rows, decoded by the command's owner
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind = ArgKind::Text;
  std::string_view record = {};  // Record and OptList: what the value holds
};

struct CommandSpec {
  std::string_view name;
  CommandKind kind = CommandKind::Sync;
  bool takes_app = false;  // the application handle (key "app")
  ManagedState state = ManagedState::None;
  std::span<const ArgSpec> args;
};

inline constexpr std::size_t kMinCommandNameBytes = 4;
inline constexpr std::size_t kMaxCommandNameBytes = 21;

// All commands, in table order (ascending by name).
std::span<const CommandSpec> command_table();

// The command of exactly this name (byte for byte, case-sensitive), or nullptr.
const CommandSpec* find_command(std::string_view name);

}  // namespace app::ipc
