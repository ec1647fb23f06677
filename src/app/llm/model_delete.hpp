// llm_model_delete: stops the model's gateway (its "offline" event goes out before any file is
// touched), then removes the record, both sealed secrets and the run directory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>

#include "app/llm/share_services.hpp"
#include "base/result.hpp"

namespace app::llm {

boost::asio::awaitable<base::Status> delete_model(ShareServices services, std::string local_id);

}  // namespace app::llm
