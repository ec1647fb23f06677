// The application's own places that the tools keep apart (agent/core/app_places.hpp): the agent's
// data folder with its settings, the application's data folder with its secret stores, and the
// user-level agent folder of the profile folder.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "agent/app/core/data_layout.hpp"
#include "agent/core/app_places.hpp"

namespace agent::app {

// The places for the agent data folder of `layout`, the application's data folder `app_data`
// (`$XDG_DATA_HOME/quorvel-app`) and the profile folder `home`, each when known.
std::vector<AppPlace> app_place_list(const DataLayout& layout,
                                     const std::optional<std::filesystem::path>& app_data,
                                     const std::optional<std::filesystem::path>& home);

}  // namespace agent::app
