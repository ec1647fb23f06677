#include "app/llm/model_delete.hpp"

#include <system_error>

#include "app/llm/gateway_supervisor.hpp"

namespace app::llm {

boost::asio::awaitable<base::Status> delete_model(ShareServices services, std::string local_id) {
  if (auto key = state::unlocked_vault_key(services.state); !key)
    co_return base::fail(std::move(key.error()));
  // The id names what is removed below: nothing outside the models directory is reachable.
  if (auto checked = check_local_id(local_id); !checked) co_return checked;
  (void)co_await stop_gateway_process(services, local_id);
  auto dir = llm_model_dir(services.data_dir);
  if (!dir) co_return base::fail(std::move(dir.error()));
  std::error_code ec;
  for (const auto& path :
       {record_path(*dir, local_id), seed_path(*dir, local_id), key_path(*dir, local_id)}) {
    std::filesystem::remove(path, ec);
  }
  std::filesystem::remove_all(run_dir(*dir, local_id), ec);
  co_return base::Status{};
}

}  // namespace app::llm
