// The text rules of node connections (mesh_client/text_rules.hpp) under the names the
// application's commands use.
#pragma once

#include "mesh_client/text_rules.hpp"

namespace app::connection {

using mesh_client::drop_blank_strings;
using mesh_client::kEntityIdHexText;
using mesh_client::kEntityIdLengthText;
using mesh_client::now_ms;
using mesh_client::parse_entity_id;
using mesh_client::trim_ascii;
using mesh_client::trim_unicode;

}  // namespace app::connection
