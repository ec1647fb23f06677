// What the workbench shows before a package is imported: the entry a package reader made of it,
// its summary as the market listing shows it, what of the same name is already installed here and
// which files the import leaves behind. Nothing is written; the apply request reads the package
// again.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/app/market/market_index.hpp"
#include "base/json_fwd.hpp"

namespace agent::app {

class Market;

// {"type":"expert","bundle_type","name","version","display_name","description","icon","author",
// "tags","payload","installed":{"id","version"}|null,"skipped","digest"}. Each connector the
// import would bring from the market (`index`, the catalogue the apply installs from) shows what
// it runs and its approval in its "payload"."connectors" row; "digest" is the market digest of the
// package's entry against `index` (market_entry_digest), which the apply may be held to. Fails with
// the reader's message, or "专家团功能未就绪，请重启应用" / "专家功能未就绪，请重启应用" when the
// registry the bundle type needs is not attached.
std::expected<base::Json, std::string> import_expert_preview_build(
    const Market& market, const std::filesystem::path& path, const std::vector<MarketEntry>& index = {});

// {"type":"plugin","name","version","display_name","description","icon","author","tags",
// "category","payload","installed":{"version","market","same_market"}|null,"skipped","digest"}:
// "digest" is the market digest of the package's entry (its manifest and every file it brings),
// which the apply may be held to. Fails only with the reader's message.
std::expected<base::Json, std::string> import_plugin_preview_build(const Market& market,
                                                                   const std::filesystem::path& path);

}  // namespace agent::app
