/*
 * Turns the page's argument object into a CommandArgs that matches the command's row. extract_args
 * parses the text, then walks the declared arguments in order and returns an error at the first
 * one that is absent or does not fit its kind. The getters later find a value again by key and
 * kind and convert it without a further check, so they depend on extract_args having run. Copies
 * of a CommandArgs share one immutable JSON tree.
 */
#include "app/ipc/command_args.hpp"

#include <charconv>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"

namespace app::ipc {
namespace command_args_detail {

// A default-constructed Json is null. Being static, it lets member and extract_args return or bind
// a reference for an absent key without one dangling.
const base::Json& null_json() {
  static const base::Json value;
  return value;
}

bool is_optional(ArgKind kind) {
  return kind == ArgKind::OptText || kind == ArgKind::OptBool || kind == ArgKind::OptList;
}

// The reader's own complaint about `value` as an argument of `kind`, or nothing when it fits.
template <class T>
std::optional<std::string> mismatch_as(const base::Json& value) {
  // The decoded value is dropped; only the failure text matters here, and the getter converts
  // again later.
  auto decoded = base::json::decode_value<T>(value);
  if (decoded) return std::nullopt;
  return decoded.error().display();
}

// Frame ids reach the page as decimal strings (a JavaScript number cannot hold every 64-bit id),
// so they come back that way; an integer is accepted too.
std::optional<std::uint64_t> gram_id_value(const base::Json& value) {
  // is_number_integer is also true for unsigned values, so this test comes first; otherwise an id
  // above the signed 64-bit maximum would go through the signed conversion below.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
    return std::nullopt;
  }
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  std::uint64_t id = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, id);
  // The whole string must be digits: "42" gives 42, "42x" stops before the end, "-1" and "" do not
  // parse, and 18446744073709551616 overflows. Leading zeros are accepted, so "007" gives 7.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return id;
}

std::optional<std::string> mismatch(ArgKind kind, const base::Json& value) {
  switch (kind) {
    case ArgKind::Text:
    case ArgKind::OptText:
      return mismatch_as<std::string>(value);
    case ArgKind::TextList:
      return mismatch_as<std::vector<std::string>>(value);
    case ArgKind::Bool:
    case ArgKind::OptBool:
      return mismatch_as<bool>(value);
    case ArgKind::U32:
      return mismatch_as<std::uint32_t>(value);
    case ArgKind::I64:
      return mismatch_as<std::int64_t>(value);
    case ArgKind::U64:
      return mismatch_as<std::uint64_t>(value);
    case ArgKind::GramId:
      if (gram_id_value(value)) return std::nullopt;
      return "invalid value: " + value.dump() + ", expected a frame id (decimal digits)";
    case ArgKind::Value:
    case ArgKind::Record:
    case ArgKind::OptList:
      return std::nullopt;  // records and rows are decoded by the command's owner
  }
  // Falls through to here only for a kind outside the cases above; a kind added to ArgKind needs
  // its own case or its values go unchecked.
  return std::nullopt;
}

}  // namespace command_args_detail

namespace cad = command_args_detail;

// Command bodies use this too, so that a value they decode themselves fails in the same words as
// one refused during extraction.
std::string argument_error_text(std::string_view key, std::string_view command, std::string_view failure) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += failure;
  return out;
}

std::string state_not_managed_text(std::string_view command) {
  std::string out = "state not managed for field `state` on command `";
  out += command;
  out += "`. You must call `.manage()` before using this command";
  return out;
}

// The spec is kept by address and must outlive every copy; rows of the static command table do.
CommandArgs::CommandArgs(const CommandSpec& spec, std::shared_ptr<const base::Json> payload)
    : spec_(&spec), payload_(std::move(payload)) {}

// Returns a reference into the shared payload, valid while some copy of these arguments lives. An
// absent key gives the shared null value; an undeclared key or a different kind throws.
const base::Json& CommandArgs::member(std::string_view key, ArgKind kind) const {
  for (const ArgSpec& arg : spec_->args) {
    if (arg.key != key) continue;
    // Keys are expected once per row, so a kind that differs ends the search and leads to the
    // throw.
    if (arg.kind != kind) break;
    if (!payload_->is_object()) return cad::null_json();
    const auto it = payload_->find(key);
    return it == payload_->end() ? cad::null_json() : *it;
  }
  throw std::logic_error("command " + std::string(spec_->name) + " has no argument " + std::string(key) +
                         " of the kind asked for");
}

std::string CommandArgs::text(std::string_view key) const {
  // The conversion would throw on a null, but extraction has already refused one for this kind.
  return member(key, ArgKind::Text).get<std::string>();
}

std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
  const base::Json& v = member(key, ArgKind::OptText);
  if (v.is_null()) return std::nullopt;
  return v.get<std::string>();
}

std::vector<std::string> CommandArgs::texts(std::string_view key) const {
  return member(key, ArgKind::TextList).get<std::vector<std::string>>();
}

bool CommandArgs::flag(std::string_view key) const { return member(key, ArgKind::Bool).get<bool>(); }

std::optional<bool> CommandArgs::opt_flag(std::string_view key) const {
  const base::Json& v = member(key, ArgKind::OptBool);
  if (v.is_null()) return std::nullopt;
  return v.get<bool>();
}

std::uint32_t CommandArgs::u32(std::string_view key) const {
  return member(key, ArgKind::U32).get<std::uint32_t>();
}

std::int64_t CommandArgs::i64(std::string_view key) const {
  return member(key, ArgKind::I64).get<std::int64_t>();
}

std::uint64_t CommandArgs::u64(std::string_view key) const {
  return member(key, ArgKind::U64).get<std::uint64_t>();
}

std::uint64_t CommandArgs::gram_id(std::string_view key) const {
  // Dereferenced without a test because mismatch ran the same parser on this value during
  // extraction.
  return *cad::gram_id_value(member(key, ArgKind::GramId));
}

// The caller does not say which of the three JSON kinds the row declares, so the row is searched
// first and its own kind passed to member.
const base::Json& CommandArgs::json(std::string_view key) const {
  for (const ArgSpec& arg : spec_->args) {
    if (arg.key == key &&
        (arg.kind == ArgKind::Value || arg.kind == ArgKind::Record || arg.kind == ArgKind::OptList)) {
      return member(key, arg.kind);
    }
  }
  throw std::logic_error("command " + std::string(spec_->name) + " has no JSON argument " + std::string(key));
}

base::Result<CommandArgs> extract_args(const CommandSpec& spec, std::string_view args_json) {
  base::Json payload;
  base::JsonReader reader(args_json);
  // Both steps must succeed: a readable value is not enough if the reader cannot finish the text
  // after it.
  if (!reader.read_value(payload) || !reader.finish()) {
    // Unreadable text belongs to no single argument, so the first declared one is named in the
    // error.
    const std::string key = spec.args.empty() ? std::string() : std::string(spec.args.front().key);
    if (spec.args.empty())
      payload = nullptr;  // nothing to read from it
    else
      return base::fail(argument_error_text(key, spec.name, reader.error().display()),
                        base::ErrorKind::InvalidInput);
  }
  for (const ArgSpec& arg : spec.args) {
    // Valid JSON that is not an object, such as 5, counts as having no keys: optional arguments
    // pass and the first required one is reported as missing.
    const auto it = payload.is_object() ? payload.find(arg.key) : payload.end();
    const bool present = payload.is_object() && it != payload.end();
    const base::Json& value = present ? *it : cad::null_json();
    // A null counts as absent for optional kinds. For other kinds it goes on to the checks below,
    // except that Value accepts it as real data.
    if (!present || (value.is_null() && arg.kind != ArgKind::Value)) {
      if (cad::is_optional(arg.kind)) continue;
      if (!present) {
        std::string failure =
            "command " + std::string(spec.name) + " missing required key " + std::string(arg.key);
        return base::fail(argument_error_text(arg.key, spec.name, failure), base::ErrorKind::InvalidInput);
      }
    }
    if (arg.kind == ArgKind::Record && value.is_null()) {
      // A null for messages reads "expected a sequence", while a null for share reads "expected
      // struct ModelShare".
      const bool list = arg.record.starts_with("list of ");
      std::string failure = "invalid type: null, expected ";
      failure += list ? std::string("a sequence") : "struct " + std::string(arg.record);
      return base::fail(argument_error_text(arg.key, spec.name, failure), base::ErrorKind::InvalidInput);
    }
    if (auto failure = cad::mismatch(arg.kind, value)) {
      return base::fail(argument_error_text(arg.key, spec.name, *failure), base::ErrorKind::InvalidInput);
    }
  }
  // Moved into shared ownership so that asynchronous bodies can take the arguments by value
  // without copying the tree.
  return CommandArgs(spec, std::make_shared<const base::Json>(std::move(payload)));
}

}  // namespace app::ipc
