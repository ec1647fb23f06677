// The search connector set up once for a new installation: the catalogue's "open-websearch"
// connector, restricted to its six search and fetch tools, installed in the background the first
// time the agent is assembled where Node.js's npx can be found. The marker
// config/connectors_default.json records that it was done; without it the next assembly tries
// again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/async.hpp"

namespace agent::app {

class Market;

enum class DefaultConnectorRun {
  MarkerPresent,  // done earlier: nothing read or written
  NoEntry,        // the catalogue has no such connector
  Claimed,        // a connector of that name exists: only the marker written
  NoNpx,          // npx not found: no marker, tried again next time
  Installed,      // connector, record and marker written
};

// {"connectors":{"open-websearch":"seeded"}} written atomically; "默认连接器标记写入失败：…".
std::expected<void, std::string> write_default_connectors_marker(const std::filesystem::path& path);

// The routine's steps; a failure's text after the marker check and the catalogue read.
std::expected<DefaultConnectorRun, std::string> seed_default_connectors(const Market& market);

// seed_default_connectors with its outcome logged; never fails.
boost::asio::awaitable<void> install_default_connectors(std::shared_ptr<Market> market);
// Runs install_default_connectors as a task of its own on `executor`.
void start_default_connectors(const base::Executor& executor, std::shared_ptr<Market> market);

}  // namespace agent::app
