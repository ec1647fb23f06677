// The page's picture of the served models: llm_model_list answers every record with its live
// state (hasKey from the key file, online and pid from the registry, serving and gatewayError
// from the gateway's state file), sorted by display name;
// llm_model_runtime answers one model's live state with the end of its gateway log. Both first
// bring the registry in line with the processes that run; the list announces what that changed.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/llm/share_services.hpp"
#include "base/json_fwd.hpp"
#include "base/result.hpp"

namespace app::llm {

inline constexpr std::size_t kRuntimeLogChars = 12000;

boost::asio::awaitable<base::Result<base::Json>> llm_model_list(ShareServices services);
boost::asio::awaitable<base::Result<base::Json>> llm_model_runtime(ShareServices services,
                                                                   std::string local_id);

}  // namespace app::llm
