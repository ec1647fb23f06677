// Taking a command's arguments out of the page's argument object, in the order of the command
// table, with the texts the page sees for a missing or ill-typed argument:
//   invalid args `<key>` for command `<name>`: command <name> missing required key <key>
//   invalid args `<key>` for command `<name>`: invalid type: string "x", expected u32
// Extraction stops at the first failure. Keys the command does not declare are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/command_table.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::ipc {

// The argument error as the page sees it.
std::string argument_error_text(std::string_view key, std::string_view command, std::string_view failure);

// The answer to a command whose managed state (key "state") was never registered, for bodies
// that find their state record missing:
//   state not managed for field `state` on command `<name>`. You must call `.manage()` before using this
//   command
std::string state_not_managed_text(std::string_view command);

// The arguments of one invoke, all checked against their kinds. A getter names a key of the
// command's row with the matching kind; asking for anything else is a programming error and
// throws std::logic_error.
class CommandArgs {
 public:
  CommandArgs(const CommandSpec& spec, std::shared_ptr<const base::Json> payload);

  const CommandSpec& spec() const { return *spec_; }
  std::string_view command() const { return spec_->name; }

  std::string text(std::string_view key) const;
  std::optional<std::string> opt_text(std::string_view key) const;
  std::vector<std::string> texts(std::string_view key) const;
  bool flag(std::string_view key) const;
  std::optional<bool> opt_flag(std::string_view key) const;
  std::uint32_t u32(std::string_view key) const;
  std::int64_t i64(std::string_view key) const;
  std::uint64_t u64(std::string_view key) const;
  std::uint64_t gram_id(std::string_view key) const;
  // Value, Record and OptList arguments as sent (null for an absent OptList).
  const base::Json& json(std::string_view key) const;

 private:
  const base::Json& member(std::string_view key, ArgKind kind) const;

  const CommandSpec* spec_;
  std::shared_ptr<const base::Json> payload_;
};

// Reads `args_json` (the page's argument object as JSON text) for the command `spec`.
base::Result<CommandArgs> extract_args(const CommandSpec& spec, std::string_view args_json);

}  // namespace app::ipc
