// Installing a package from disk: the package is read afresh (nothing is kept from a preview) and
// installed through the market's own install steps, as an entry of market "local".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/app/market/market_index.hpp"
#include "agent/app/market/market_install_connectors.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

// Installs the expert or team bundle with `inputs`, then its connector dependencies from `index`
// (the loaded market entries). {"ok":true,"type":bundle type,"name","version","display_name",
// "refs"}, or the first failing step's message. No log-in plan and no install record. With
// `expected_digest` (the preview's "digest"), a package or a dependency that changed since the
// preview is refused before anything is written.
std::expected<base::Json, std::string> import_expert_apply(
    const Market& market, const std::filesystem::path& path, const InstallInputs& inputs,
    const std::vector<MarketEntry>& index, const std::optional<std::string>& expected_digest = std::nullopt);

// Installs the plug-in as a market plug-in entry (update detection, log-in of a first install,
// package, record, components refresh); a reply with "ok" true gets the entry's "display_name".
// Given the preview's digest, a package that no longer has it (rewritten since the step showed what
// it runs) installs nothing.
std::expected<base::Json, std::string> import_plugin_apply(const Market& market,
                                                           const std::filesystem::path& path,
                                                           const InstallInputs& inputs,
                                                           const std::optional<std::string>& expected_digest = std::nullopt);

}  // namespace agent::app
