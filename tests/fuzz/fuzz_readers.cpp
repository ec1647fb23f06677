// The readers of strings a user pastes or a peer hands over: the migration string (and the ticket
// inside it) and the node address. Each refuses with its own text or gives a value that its writer
// turns back into a string reading as the same value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/pairing/migration_string.hpp"
#include "app/pairing/pair_records.hpp"
#include "fuzz_check.hpp"
#include "p2p/node_address.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto ticket = app::pairing::parse_migration_string(text);
  if (ticket) {
    auto written = app::pairing::build_migration_string(*ticket);
    fuzz::require(written.has_value(), "a read ticket can be written");
    auto again = app::pairing::parse_migration_string(*written);
    fuzz::require(again.has_value() && *again == *ticket, "a written migration string reads the same");
  } else {
    const std::string& message = ticket.error().message;
    fuzz::require(
        message == app::pairing::kNotMigrationStringText || message == app::pairing::kMigrationFormatText,
        "migration string refusal text");
  }

  auto address = p2p::node_address_from_json(text);
  if (address) {
    const std::string written = p2p::node_address_to_json(*address);
    auto again = p2p::node_address_from_json(written);
    fuzz::require(again.has_value() && *again == *address, "a written node address reads the same");
  }
  return 0;
}
